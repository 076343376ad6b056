import { homeDirectory } from "../api/system";

/**
 * A path as a person types it: surrounding blanks dropped, and "~" or a
 * leading "~/" standing for the home directory (left as typed when the home
 * directory is not known).
 */
export function expandHome(typed: string, home: string | null): string {
  const path = typed.trim();
  if (!home || !(path === "~" || path.startsWith("~/"))) return path;
  return home.replace(/\/+$/, "") + path.slice(1);
}

let home: Promise<string | null> | null = null;

/** `expandHome` with this machine's home directory, asked once. */
export async function resolveTypedPath(typed: string): Promise<string> {
  home ??= homeDirectory();
  return expandHome(typed, await home);
}

/** Forgets the home directory asked for (tests give each case its own). */
export function forgetHomeDirectory(): void {
  home = null;
}

/**
 * What a person typed into a field that held a value the program put there
 * (the home folder): a path of their own typed after it, from "/" or "~",
 * replaces it instead of being appended to it, since the caret sat after the
 * prefilled text. Anything else is the field's new text as it is.
 */
export function typedOverPrefill(prefilled: string, typed: string): string {
  if (prefilled === "" || !typed.startsWith(prefilled)) return typed;
  const own = typed.slice(prefilled.length);
  return own.startsWith("/") || own.startsWith("~") ? own : typed;
}
