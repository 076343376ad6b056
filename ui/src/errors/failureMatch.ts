// Finds which of the back end's sentences a text is, and words it in the
// interface's language. The sentences and their words are the one catalogue,
// failureTexts.ts: it gives this module its templates when it loads, and each
// template's words join the language tables as "failure:<template>". A
// template's "{}" are its values (a path, a count, a cause); a value that is
// itself one of the back end's sentences (a cause inside a failure) is worded
// too. The catalogue (some 1,700 sentences in two languages) is a chunk of its
// own, fetched with the first failure: a start that fails nothing never parses
// or keeps it. A failed call waits for it before it rejects (ipc/invoke.ts),
// so the failure is worded when it is shown; a text worded before it arrived
// is worded again when it has (the tables give a new `t`).
import { addTexts, type MessageKey, type Translate } from "../i18n";
import { wordSystemText } from "./systemTexts";

interface Pattern {
  readonly template: string;
  readonly regex: RegExp;
  /** The longest fixed part: a text without it cannot be this sentence. */
  readonly needle: string;
  readonly fixed: number;
}

let exact = new Map<string, string>();
let patterns: readonly Pattern[] = [];

/** The prefix of the language tables' keys that hold the catalogue's words. */
export const FAILURE_KEY = "failure:";

let catalogue: Promise<void> | undefined;
let catalogueHere = false;

/** Fetches the catalogue once (again after a failed fetch) and joins its words to the language tables. */
export function loadFailureWords(): Promise<void> {
  catalogue ??= import("./failureTexts").then(
    ({ failureWords }) => {
      addTexts((language) => failureWords(language === "en" ? "en" : "zh"));
      catalogueHere = true;
    },
    (error: unknown) => {
      catalogue = undefined;
      throw error;
    },
  );
  return catalogue;
}

/** Whether the catalogue's templates and words are here. */
export function failureWordsLoaded(): boolean {
  return catalogueHere;
}

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Takes the catalogue's templates (failureTexts.ts calls it once, as it loads). */
export function registerFailureTemplates(templates: readonly string[]): void {
  const nextExact = new Map<string, string>();
  const next: Pattern[] = [];
  for (const template of templates) {
    const parts = template.split("{}");
    if (parts.length === 1) {
      nextExact.set(template, template);
      continue;
    }
    const needle = parts.reduce((a, b) => (b.length > a.length ? b : a), "");
    next.push({
      template,
      regex: new RegExp(`^${parts.map(escape).join("([\\s\\S]*?)")}$`),
      needle,
      fixed: parts.join("").length,
    });
  }
  // The most specific sentence first: a failure with its advice before the
  // plain failure it starts with.
  next.sort((a, b) => b.fixed - a.fixed);
  exact = nextExact;
  patterns = next;
}

/** The template a text is, with its values; null when the catalogue does not know it. */
export function matchFailure(text: string): { template: string; values: string[] } | null {
  const known = exact.get(text);
  if (known !== undefined) return { template: known, values: [] };
  // A long text (an install log) is worded line by line, not whole.
  if (text.length > 4000) return null;
  for (const p of patterns) {
    if (!text.includes(p.needle)) continue;
    const m = p.regex.exec(text);
    if (m) return { template: p.template, values: m.slice(1) };
  }
  return null;
}

/** Fills "{}" in order, or "{0}", "{1}" by position where the words reorder the values. */
export function fillValues(words: string, values: readonly string[]): string {
  let next = 0;
  return words.replace(/\{(\d*)\}/g, (whole, index: string) => {
    const at = index === "" ? next++ : Number(index);
    return at < values.length ? values[at]! : whole;
  });
}

function wordsOf(template: string, t: Translate): string | null {
  const key = (FAILURE_KEY + template) as MessageKey;
  const words = t(key);
  return words === key ? null : words;
}

/** A whole text the catalogue knows, in the language of `t`; null when it does not know it. */
export function wordKnown(text: string, t: Translate, depth = 0): string | null {
  const m = matchFailure(text);
  if (!m) return null;
  const words = wordsOf(m.template, t);
  if (words === null) return null;
  // A value may be one of the back end's sentences, or hold some joined to a
  // cause from outside (a nested failure's text): worded as far as known. A
  // value over several lines (a program's output, git's) is worded whole
  // when known, else line by line, as a whole text is.
  const wordValue = (v: string): string => {
    if (!v.includes("\n")) return wordParts(v, t, depth + 1) ?? v;
    return wordKnown(v, t, depth + 1) ?? v.split("\n").map((line) => wordParts(line, t, depth + 1) ?? line).join("\n");
  };
  const values = depth > 3 ? m.values : m.values.map(wordValue);
  return fillValues(words, values);
}

// Where a known sentence may follow words the catalogue does not know, or
// be followed by them: at a lead ("…: ", "…："), after the mark that joins
// a list of causes ("源 A: …；源 B: …") or on a line of its own.
const LEADS = ["\uFF1B", ": ", "：", "\n"];

/**
 * The parts of a text the catalogue knows, worded, around the leads that join
 * them ("x: 源文件不存在: /a" keeps "x: " and words the rest; "该源拒绝匿名下载
 * （HTTP 403）：x" words the sentence and keeps its cause); null when it knows
 * no part. A few leads deep and a bounded number of tries, so a line full of
 * colons (a log's) costs no more than a short failure.
 */
function wordParts(text: string, t: Translate, depth: number, budget = { tries: 64 }): string | null {
  const system = wordSystemText(text, t);
  if (system !== null) return system;
  const whole = wordKnown(text, t, depth);
  if (whole !== null) return whole;
  if (depth > 3) return null;
  for (const lead of LEADS) {
    for (let at = text.indexOf(lead); at >= 0; at = text.indexOf(lead, at + lead.length)) {
      if (--budget.tries < 0) return null;
      const head = text.slice(0, at);
      const tail = text.slice(at + lead.length);
      const tailWords = wordParts(tail, t, depth + 1, budget);
      // Each cause of a list is a failure of its own, worded as far as known; a lead before ": " is one sentence.
      const headWords = lead === "\uFF1B" ? wordParts(head, t, depth + 1, budget) : wordKnown(head, t, depth + 1);
      if (headWords !== null || tailWords !== null) return (headWords ?? head) + lead + (tailWords ?? tail);
    }
  }
  return null;
}

/**
 * A back end's text in the language of `t`: the whole text when the catalogue
 * knows it; else each line; else the known sentences in it around the leads
 * that join them to words it does not know; else the text as it came.
 */
export function wordBackendSentence(text: string, t: Translate): string {
  // A text from an event (an install's log) may come before any failure.
  if (!catalogueHere) void loadFailureWords().catch((e: unknown) => console.error("[ui] the failure texts did not load", e));
  return withJoiners(wordLines(text, t), t);
}

function wordLines(text: string, t: Translate): string {
  // One line: wordParts tries the whole text first, so it is matched once.
  if (!text.includes("\n")) return wordParts(text, t, 0) ?? text;
  const whole = wordKnown(text, t);
  if (whole !== null) return whole;
  return text.split("\n").map((line) => wordLines(line, t)).join("\n");
}

// The back end joins a list of causes, and a cause to its lead, with
// Chinese punctuation ("源 A：超时；源 B：…"). Where the interface's language
// punctuates otherwise, the joiners left between worded parts take its own.
// (Written as escapes: the entry script stays ASCII, see vite.config.ts.)
const JOINERS: ReadonlyArray<readonly [RegExp, MessageKey]> = [
  [/\s*\uFF1A\s*/g, "error.joiner.colon"],
  [/\s*\uFF1B\s*/g, "error.joiner.semicolon"],
  [/\s*\uFF08\s*/g, "error.joiner.open"],
  [/\s*\uFF09/g, "error.joiner.close"],
  // The corner brackets the back end quotes a value in ("「shop/src」").
  [/\u300C/g, "error.joiner.quoteOpen"],
  [/\u300D/g, "error.joiner.quoteClose"],
];

function withJoiners(text: string, t: Translate): string {
  let out = text;
  for (const [mark, key] of JOINERS) {
    const joiner = t(key);
    if (joiner === key || !/^[\s\x20-\x7e]*$/.test(joiner)) continue;
    out = out.replace(mark, joiner);
  }
  return out.trim() === text.trim() ? text : out.replace(/^\s+/, "");
}
