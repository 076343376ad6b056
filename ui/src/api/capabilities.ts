// Which commands the running back end answers, from its own list. Views and
// actions ask this instead of calling a command to see whether it fails.
import { useEffect, useState } from "react";
import { call } from "./call";

export type CommandKind = "inline" | "task" | "blocking";

/** One row of `list_commands`. */
export interface CommandInfo {
  name: string;
  /** Null when the back end sent a kind this page does not know. */
  kind: CommandKind | null;
  args: string[];
}

/**
 * The commands the back end answers, by name; null when it cannot say (a back
 * end older than `list_commands`, or an answer that is not a list). Unknown
 * means "assume it is there": the call itself then tells.
 */
export type Capabilities = ReadonlyMap<string, CommandInfo> | null;

function parseCommandList(reply: unknown): Capabilities {
  if (!Array.isArray(reply)) return null;
  const table = new Map<string, CommandInfo>();
  for (const row of reply) {
    if (row === null || typeof row !== "object") continue;
    const { name, kind, args } = row as Partial<Record<keyof CommandInfo, unknown>>;
    if (typeof name !== "string" || name === "") continue;
    table.set(name, {
      name,
      kind: kind === "inline" || kind === "task" || kind === "blocking" ? kind : null,
      args: Array.isArray(args) ? args.filter((a): a is string => typeof a === "string") : [],
    });
  }
  return table;
}

let pending: Promise<Capabilities> | null = null;
// The answer once it has come: a component drawn after it has the list from
// its first picture, and what waits on the list starts with that picture
// instead of after one more.
let known: { caps: Capabilities } | null = null;

/** The back end's command list, asked once per page; never rejects. */
export function capabilities(): Promise<Capabilities> {
  if (pending) return pending;
  const asked = call("list_commands").then(parseCommandList, () => null);
  pending = asked;
  void asked.then((caps) => {
    if (pending === asked) known = { caps };
  });
  return asked;
}

/** Forgets the list, so the next question asks again (a test's fresh back end). */
export function resetCapabilities(): void {
  pending = null;
  known = null;
}

/** Whether every one of `names` is answered, given the list; true when the list is unknown. */
export function answersAll(caps: Capabilities, names: readonly string[]): boolean {
  return caps === null || names.every((name) => caps.has(name));
}

/** False only when the back end's list is known and lacks `name`. */
export async function hasCommand(name: string): Promise<boolean> {
  return answersAll(await capabilities(), [name]);
}

/** The command list for a component: undefined until it has arrived, then as `capabilities()` answers. */
export function useCapabilities(): Capabilities | undefined {
  const [caps, setCaps] = useState<Capabilities | undefined>(() => known?.caps);
  useEffect(() => {
    let live = true;
    void capabilities().then((answer) => {
      if (live) setCaps(answer);
    });
    return () => {
      live = false;
    };
  }, []);
  return caps;
}
