// What a person must never read in a failure, judged the same way for the
// failures the rows answer (test/failureSweep.test.ts) and for what the real
// window shows (tests/e2e/failures_driver.mjs): the program's own English
// sentences are told from names, paths and codes by the catalogue, which
// knows every sentence of the program's and nothing else.
import { matchFailure } from "../../src/errors/failureMatch";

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

/**
 * The stretches of a Chinese view's text written in Latin letters alone that
 * are one of the program's own English sentences (the catalogue knows them,
 * or they are one of `englishTexts`, the interface's English texts): a
 * sentence left untranslated. A name, a path or a code is none of these.
 */
export function englishSentencesIn(text: string, englishTexts: ReadonlySet<string>): string[] {
  return text
    .split(/[\u3000-\u303f\u3400-\u9fff\uff00-\uffef\n]+/)
    .map((part) => part.trim().replace(/^[\s·:,.]+|[\s·:,]+$/g, ""))
    .filter((part) => /[A-Za-z]{3,}(\s+[A-Za-z]{2,}){2,}/.test(part))
    .filter((part) => known(part) || englishTexts.has(part) || englishTexts.has(part.replace(/[.…]+$/, "")));
}
