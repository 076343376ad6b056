// The editor's text fields and the records the rows take.
import type { McpServer } from "./serversApi";

export interface ServerForm {
  name: string;
  kind: "stdio" | "http" | "sse";
  scope: string;
  command: string;
  /** One argument a line, so arguments may hold blanks. */
  args: string;
  /** KEY=value a line. */
  env: string;
  url: string;
  /** Name: value a line. */
  headers: string;
}

export const emptyForm = (): ServerForm => ({
  name: "", kind: "stdio", scope: "user", command: "", args: "", env: "", url: "", headers: "",
});

export function linesOf(text: string): string[] {
  return text.split("\n").map((l) => l.replace(/\r$/, "")).filter((l) => l.trim() !== "");
}

/** Lines split at the first separator; a line without one is skipped. */
export function mapOf(text: string, sep: "=" | ":"): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of linesOf(text)) {
    const i = line.indexOf(sep);
    if (i <= 0) continue;
    const key = line.slice(0, i).trim();
    const value = sep === ":" ? line.slice(i + 1).trim() : line.slice(i + 1);
    if (key) out[key] = value;
  }
  return out;
}

export function mapText(m: Record<string, string>, sep: "=" | ":"): string {
  return Object.entries(m)
    .map(([k, v]) => (sep === ":" ? `${k}: ${v}` : `${k}=${v}`))
    .join("\n");
}

export function formFromServer(s: McpServer): ServerForm {
  const kind = s.serverType === "sse" ? "sse" : s.serverType === "http" || (!s.command && s.url) ? "http" : "stdio";
  return {
    name: s.name, kind, scope: s.scope ?? "user", command: s.command, args: s.args.join("\n"),
    env: mapText(s.env, "="), url: s.url, headers: mapText(s.headers, ":"),
  };
}
