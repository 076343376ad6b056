// The back end's texts shown to a person that are not failures (an install's
// log lines and result, a notice) in the interface's language. The back end
// keeps its own words (logs, phones and other clients read them); their words
// here are the one catalogue's (failureTexts.ts), which also words failures
// (errorText.ts). A text the catalogue does not know is shown as it came.
// Documents the back end writes for a person (exports, reports) are made in
// the interface's language by the back end itself (the "app.language" setting).
import type { Translate } from "../i18n";
import { wordBackendSentence } from "./failureMatch";

/**
 * A back-end text in the interface's language: the sentence the catalogue
 * words, else each of its lines (a log's) so worded, else as it came.
 */
export function wordBackendText(text: string, t: Translate): string {
  return wordBackendSentence(text, t);
}
