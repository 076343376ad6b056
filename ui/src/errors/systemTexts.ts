// What the system and the libraries report inside a failure, worded by their
// codes instead of their words: the back end passes the system's number with
// its locale-free description ("Permission denied (os error 13)") and the JSON
// library's failures with their ids ("[json.exception.parse_error.101] …").
// Their words are English or the system's locale, which need not be the
// interface's; the codes are a closed set the language tables word.
import type { MessageKey, Translate } from "../i18n";

// The description has no lead of its own (a "…: " belongs to the sentence
// around it, which the catalogue words).
const SYSTEM_ERROR = /^([^:：\n]*?)\s*\(os error (\d+)\)$/;

function known(key: string, t: Translate, vars?: Record<string, string | number>): string | null {
  const words = t(key as MessageKey, vars);
  return words === key ? null : words;
}

/** A system failure in the language of `t`, by its number; null when the text is none. */
export function wordSystemError(text: string, t: Translate): string | null {
  const m = SYSTEM_ERROR.exec(text);
  if (!m) return null;
  return known(`error.errno.${m[2]}`, t) ?? t("error.errno.other", { number: m[2]!, text: m[1]! });
}

const JSON_LIBRARY = /^\[json\.exception\.([a-z_]+)\.(\d+)\] ([\s\S]*)$/;
const AT_LINE = /at line (\d+), column (\d+)/;

/**
 * A failure of the JSON library in the language of `t`, by its id and, for a
 * text that is no JSON, the line and column it names; null when the text is none.
 */
export function wordJsonLibraryError(text: string, t: Translate): string | null {
  const m = JSON_LIBRARY.exec(text);
  if (!m) return null;
  const [, group, id, detail] = m;
  const byId = known(`error.json.${group}.${id}`, t);
  const what = byId ?? known(`error.json.${group}`, t) ?? t("error.json.other");
  const at = AT_LINE.exec(detail!);
  return at ? t("error.json.at", { what, line: at[1]!, column: at[2]! }) : what;
}

/** Either of the above, or null. */
export function wordSystemText(text: string, t: Translate): string | null {
  return wordSystemError(text, t) ?? wordJsonLibraryError(text, t);
}
