export type RouteView =
  | "main"
  | "session"
  | "workspace"
  | "floating-terminal"
  | "preview"
  | "extframe"
  | "extmenu"
  | "voice-overlay"
  | "voice-history"
  | "desktop-pet"
  | "pet-ultimate"
  | "dev-voice-test";

export interface Route {
  view: RouteView;
  /** Decoded path parameters, e.g. { sessionId: "42" }. */
  params: Record<string, string>;
  /** Query of the hash, e.g. "?url=..." in "#/preview?url=...". */
  query: URLSearchParams;
}

// Every window loads index.html; the hash picks its view.
export const ROUTE_TABLE: ReadonlyArray<readonly [pattern: string, view: RouteView]> = [
  ["/", "main"],
  ["/session/:sessionId", "session"],
  ["/workspace/:projectPathEncoded", "workspace"],
  ["/floating-terminal/:cwdEncoded", "floating-terminal"],
  ["/preview", "preview"],
  ["/extframe", "extframe"],
  ["/extmenu", "extmenu"],
  ["/voice-overlay", "voice-overlay"],
  ["/voice-history", "voice-history"],
  ["/desktop-pet", "desktop-pet"],
  ["/pet-ultimate", "pet-ultimate"],
  ["/dev/voice-test", "dev-voice-test"],
];

function matchPattern(pattern: string, path: string): Record<string, string> | null {
  const want = pattern.split("/");
  const have = path.split("/");
  if (want.length !== have.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    const w = want[i]!;
    const h = have[i]!;
    if (w.startsWith(":")) {
      if (h === "") return null;
      try {
        params[w.slice(1)] = decodeURIComponent(h);
      } catch {
        return null; // malformed percent-encoding names no window
      }
    } else if (w !== h) {
      return null;
    }
  }
  return params;
}

/** Maps a location hash ("#/session/42", "", "#/preview?url=...") to its view; anything unknown is the main view. */
export function parseRoute(hash: string): Route {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  const q = text.indexOf("?");
  let path = q >= 0 ? text.slice(0, q) : text;
  const query = new URLSearchParams(q >= 0 ? text.slice(q + 1) : "");
  if (path === "") path = "/";
  if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
  for (const [pattern, view] of ROUTE_TABLE) {
    const params = matchPattern(pattern, path);
    if (params) return { view, params, query };
  }
  return { view: "main", params: {}, query };
}
