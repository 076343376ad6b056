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
