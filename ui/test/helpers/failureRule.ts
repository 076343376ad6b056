// What a person must never read in a failure, judged the same way for the
// failures the rows answer (test/failureSweep.test.ts) and for what the real
// window shows (tests/e2e/failures_driver.mjs): the program's own English
// sentences are told from names, paths and codes by the catalogue, which
// knows every sentence of the program's and nothing else.
import { matchFailure } from "../../src/errors/failureMatch";
import { failureWords } from "../../src/errors/failureTexts";

export const HAN = /[\u3400-\u9fff]/;

// What no person should read: the system's and the JSON library's codes, the
// decoder's own prefix, the refusal's code.
export const RAW_CODE = /\(os error \d+\)|\[json\.exception\.|invalid args `|ARGUMENT_REFUSED|ARGUMENT_SHAPE/;

// Beyond those, what a view shows of the libraries' own words: a protocol's
// error number in brackets, the transfer library's and the SSH library's
// English, the TOML parser's.
export const LIBRARY_WORDS =
  /\[-32\d{3}\]|Could not resolve (host|proxy)|Couldn't (connect|resolve)|Failed to resolve hostname|Failed to connect:|Connection refused|Timeout was reached|Error while parsing|json\.exception/;

/** A part of the shown text, long enough to be a sentence, that comes twice. */
export function saidTwice(text: string): string | undefined {
  const parts = text.split(/[:;：；\n()（）]\s*/).map((p) => p.trim()).filter((p) => p.length >= 12);
  return parts.find((p, i) => parts.indexOf(p) !== i);
}

/** Whether the catalogue knows a text whole, or a line or lead of it is a sentence it knows. */
export function known(message: string): boolean {
  return message.split("\n").some((line) => matchFailure(line) !== null) || matchFailure(message) !== null;
}

// The catalogue's English words, each as a pattern whose "{}" are its values
// (what the window shows once a failure is worded in English).
const ENGLISH_WORDS = Object.values(failureWords("en")).map((words) => {
  const parts = words.split(/\{\d*\}/);
  return {
    needle: parts.reduce((a, b) => (b.length > a.length ? b : a), ""),
    regex: new RegExp(`^${parts.map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("[\\s\\S]*?")}$`),
  };
});

/** Whether a text is one of the catalogue's English sentences (or starts one, cut at a lead). */
function catalogueEnglish(text: string): boolean {
  return ENGLISH_WORDS.some((w) => w.needle.length >= 8 && text.includes(w.needle) && (w.regex.test(text) || text.startsWith(w.needle)));
}

/**
 * The stretches of a Chinese view's text written in Latin letters alone that
 * are one of the program's own English sentences (the catalogue knows them,
 * in its Chinese or English form, or they are one of `englishTexts`, the
 * interface's English texts): a sentence left untranslated. A name, a path
 * or a code is none of these.
 */
export function englishSentencesIn(text: string, englishTexts: ReadonlySet<string>): string[] {
  return text
    .split(/[\u3000-\u303f\u3400-\u9fff\uff00-\uffef\n]+/)
    .map((part) => part.trim().replace(/^[\s\u00b7:,.]+|[\s\u00b7:,]+$/g, ""))
    .filter((part) => /[A-Za-z]{3,}(\s+[A-Za-z]{2,}){2,}/.test(part))
    .filter(
      (part) =>
        known(part) ||
        catalogueEnglish(part) ||
        englishTexts.has(part) ||
        englishTexts.has(part.replace(/[.\u2026]+$/, "")),
    );
}
