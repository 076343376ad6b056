// What the system and the libraries report inside a failure, worded by their
// codes instead of their words: the back end passes the system's number with
// its locale-free description ("Permission denied (os error 13)") and the JSON
// library's failures with their ids ("[json.exception.parse_error.101] …").
// Their words are English or the system's locale, which need not be the
// interface's; the codes are a closed set the language tables word.
import type { MessageKey, Translate } from "../i18n";

// The description has no lead of its own (a "…: " belongs to the sentence
// around it, which the catalogue words). A sentence that ends with it (git's
// "Unable to create '<path>': File exists.") keeps its full stop.
const SYSTEM_ERROR = /^([^:\uFF1A\n]*?)\s*\(os error (\d+)\)([.\u3002]?)$/;

function known(key: string, t: Translate, vars?: Record<string, string | number>): string | null {
  const words = t(key as MessageKey, vars);
  return words === key ? null : words;
}

// The system's own descriptions of its numbers, as the back end sends them
// (glibc's, free of any locale). A text with a number but a description of
// its own ("out of pseudo-terminals (os error 24)") says more than the
// number's words, and is left to the catalogue.
const SYSTEM_DESCRIPTIONS: Readonly<Record<number, string>> = {
  1: "Operation not permitted",
  2: "No such file or directory",
  3: "No such process",
  4: "Interrupted system call",
  5: "Input/output error",
  6: "No such device or address",
  7: "Argument list too long",
  8: "Exec format error",
  9: "Bad file descriptor",
  10: "No child processes",
  11: "Resource temporarily unavailable",
  12: "Cannot allocate memory",
  13: "Permission denied",
  14: "Bad address",
  16: "Device or resource busy",
  17: "File exists",
  18: "Invalid cross-device link",
  19: "No such device",
  20: "Not a directory",
  21: "Is a directory",
  22: "Invalid argument",
  23: "Too many open files in system",
  24: "Too many open files",
  25: "Inappropriate ioctl for device",
  26: "Text file busy",
  27: "File too large",
  28: "No space left on device",
  29: "Illegal seek",
  30: "Read-only file system",
  31: "Too many links",
  32: "Broken pipe",
  36: "File name too long",
  38: "Function not implemented",
  39: "Directory not empty",
  40: "Too many levels of symbolic links",
  61: "No data available",
  71: "Protocol error",
  84: "Invalid or incomplete multibyte or wide character",
  95: "Operation not supported",
  97: "Address family not supported by protocol",
  98: "Address already in use",
  99: "Cannot assign requested address",
  100: "Network is down",
  101: "Network is unreachable",
  103: "Software caused connection abort",
  104: "Connection reset by peer",
  105: "No buffer space available",
  107: "Transport endpoint is not connected",
  110: "Connection timed out",
  111: "Connection refused",
  112: "Host is down",
  113: "No route to host",
  122: "Disk quota exceeded",
  125: "Operation canceled",
};

/** A system failure in the language of `t`, by its number; null when the text is none. */
export function wordSystemError(text: string, t: Translate): string | null {
  const m = SYSTEM_ERROR.exec(text);
  if (!m) return null;
  const number = Number(m[2]);
  const description = m[1]!;
  const stop = m[3]!;
  const own = SYSTEM_DESCRIPTIONS[number];
  if (own === undefined) return t("error.errno.other", { number }) + stop;
  const words = known(`error.errno.${number}`, t);
  return description === own || description === words ? (words ?? own) + stop : null;
}

// A name lookup's failure as the back end sends it: the resolver's
// locale-free description and its code ("Name or service not known
// (resolver error -2)"). The codes are few: each has words, any other says
// its number.
const RESOLVER_ERROR = /^([^:\uFF1A\n]*?)\s*\(resolver error (-?\d+)\)$/;

/** A name lookup's failure in the language of `t`, by its code; null when the text is none. */
export function wordResolverError(text: string, t: Translate): string | null {
  const m = RESOLVER_ERROR.exec(text);
  if (!m) return null;
  const number = Number(m[2]);
  return known(`error.resolver.${number}`, t) ?? t("error.resolver.other", { number });
}

// An SFTP server's status as the back end sends it: the status's name, then
// the library's English ("PermissionDenied: SFTP server: Permission
// denied"). The names are the protocol's closed set; a plain failure keeps
// the server's own detail, which says more than its name.
const SFTP_STATUS =
  /^(Eof|NoSuchFile|PermissionDenied|Failure|BadMessage|NoConnection|ConnectionLost|OpUnsupported|InvalidHandle|NoSuchPath|FileAlreadyExists|WriteProtect|NoMedia): ([\s\S]*)$/;

/** An SFTP status in the language of `t`, by its name; null when the text is none. */
export function wordSftpStatus(text: string, t: Translate): string | null {
  const m = SFTP_STATUS.exec(text);
  if (!m) return null;
  const words = known(`error.sftp.${m[1]!}`, t);
  if (words === null) return null;
  const detail = m[2]!.replace(/^SFTP server: /, "").trim();
  return m[1] === "Failure" && detail !== "" && detail !== "Failure" ? t("error.sftp.with_detail", { words, detail }) : words;
}

// SQLite's failure as the back end sends it: SQLite's English and its
// primary code ("database is locked (sqlite error 5)"). Its own description of
// the code is worded by the code; a description of its own (a statement's
// fault, "no such table: x") is kept beside the code's words.
const SQLITE_ERROR = /^([^\u3400-\u9fff\uFF1A\n]*?)\s*\(sqlite error (\d+)\)$/;

const SQLITE_DESCRIPTIONS: Readonly<Record<number, string>> = {
  1: "SQL logic error",
  5: "database is locked",
  6: "database table is locked",
  7: "out of memory",
  8: "attempt to write a readonly database",
  10: "disk I/O error",
  11: "database disk image is malformed",
  13: "database or disk is full",
  14: "unable to open database file",
  19: "constraint failed",
  26: "file is not a database",
};

/** A SQLite failure in the language of `t`, by its code; null when the text is none. */
export function wordSqliteError(text: string, t: Translate): string | null {
  const m = SQLITE_ERROR.exec(text);
  if (!m) return null;
  const number = Number(m[2]);
  const description = m[1]!.trim();
  const words = known(`error.sqlite.${number}`, t) ?? t("error.sqlite.other", { number });
  return description === "" || description === SQLITE_DESCRIPTIONS[number] ? words : t("error.sqlite.with_detail", { words, detail: description });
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

/** Any of the above, or null. */
export function wordSystemText(text: string, t: Translate): string | null {
  return wordSystemError(text, t) ?? wordResolverError(text, t) ?? wordSftpStatus(text, t) ?? wordSqliteError(text, t) ?? wordJsonLibraryError(text, t);
}
