// Checks the Claude Code settings view makes before it asks the back end, so
// a person reads what is wrong in the interface's language.
import type { MessageKey } from "../i18n";

/** Claude Code takes a language name of at most this many characters. */
export const LANGUAGE_MAX_CHARS = 40;

/** Why a language name cannot be stored, or null; blank means "no language". */
export function languageProblem(value: string): MessageKey | null {
  const trimmed = value.trim();
  if (/[\u0000-\u001f\u007f-\u009f]/.test(trimmed)) return "claudeSettings.language.error.control";
  if ([...trimmed].length > LANGUAGE_MAX_CHARS) return "claudeSettings.language.error.long";
  return null;
}

/** Why an instruction file name is not one plain file name in its directory, or null. */
export function fileNameProblem(name: string): MessageKey | null {
  if (name === "") return "claudeSettings.md.error.nameEmpty";
  if (name === "." || name === ".." || name.includes("/") || name.includes("\0")) return "claudeSettings.md.error.name";
  return null;
}

/** The directory a file path lies in ("/a/b/c.json" -> "/a/b"). */
export function parentDir(path: string): string {
  const at = path.replace(/\/+$/, "").lastIndexOf("/");
  if (at < 0) return "";
  return at === 0 ? "/" : path.slice(0, at);
}

/** The path of a file in a directory, for display. */
export function joinPath(dir: string, name: string): string {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

/** Ctrl+S, the editors' save key. */
export function isSaveKey(e: { ctrlKey: boolean; shiftKey: boolean; altKey: boolean; key: string }): boolean {
  return e.ctrlKey && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "s";
}
