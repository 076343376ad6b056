// The back end's texts shown to a person that are not failures (an install's
// log lines and result, a notice) in the interface's language. The back end
// keeps its own words (logs, phones and other clients read them); their words
// here are the one catalogue's (failureTexts.ts), which also words failures
// (errorText.ts). A text the catalogue does not know is shown as it came.
// Documents the back end writes for a person (exports, reports) are made in
// the interface's language by the back end itself (the "app.language" setting).
import type { Translate } from "../i18n";
import { wordBackendSentence } from "./failureMatch";

// The views word the same lines on every render (an install's log grows by a
// line and is shown whole again; a conversation's notes): each is matched
// against the catalogue once per language (a language's `t` is one function).
const worded = new WeakMap<Translate, Map<string, string>>();
const WORDED_KEPT = 2000;

/**
 * A back-end text in the interface's language: the sentence the catalogue
 * words, else each of its lines (a log's) so worded, else as it came.
 */
export function wordBackendText(text: string, t: Translate): string {
  let known = worded.get(t);
  if (!known) worded.set(t, (known = new Map()));
  let words = known.get(text);
  if (words === undefined) {
    words = wordBackendSentence(text, t);
    if (known.size >= WORDED_KEPT) known.clear();
    known.set(text, words);
  }
  return words;
}
