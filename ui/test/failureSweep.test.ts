// The failures the rows answer to bad input, as the window receives them
// (fixtures/failureSweep.json: made by `tools/failure_sweep.py
// build/src/brinvel-invoke ui/test/fixtures/failureSweep.json`, which calls
// each row that touches only its arguments and this machine's files with
// empty and missing values in a fresh HOME). Each reads in the person's
// language: no Chinese in an English view, and no sentence left in English
// only in a Chinese view.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { errorText } from "../src/errors/errorText";
import { matchFailure } from "../src/errors/failureMatch";
import { loadLanguage, translate } from "../src/i18n";
import { InvokeError } from "../src/ipc/invoke";

await loadLanguage("en");
await loadLanguage("zh-CN");
const en = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("en", key, vars);
const zh = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("zh-CN", key, vars);
const HAN = /[\u3400-\u9fff]/;

interface SweptFailure {
  readonly cmd: string;
  readonly code: string;
  readonly message: string;
}

const FIXTURE = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "failureSweep.json");
const SWEEP = JSON.parse(readFileSync(FIXTURE, "utf8")) as SweptFailure[];

/** Whether the catalogue knows a text whole, or a line or lead of it is a sentence it knows. */
function known(message: string): boolean {
  return message.split("\n").some((line) => matchFailure(line) !== null) || matchFailure(message) !== null;
}

describe("every failure of the sweep in the person's language", () => {
  it("has enough failures from enough rows to stand for them", () => {
    expect(SWEEP.length).toBeGreaterThan(80);
    expect(new Set(SWEEP.map((f) => f.cmd)).size).toBeGreaterThan(50);
  });

  it.each(SWEEP.map((f) => [f.cmd, f.message, f]))("%s: %s", (_cmd, _message, f) => {
    const failure = new InvokeError(f.cmd, f.message, f.code);
    const english = errorText(failure, en);
    const chinese = errorText(failure, zh);
    // The dispatcher's own texts (arguments of a shape the row does not
    // take) are not shown: one plain sentence in each language stands for them.
    if (failure.internal) {
      expect(english).toBe(en("error.internal"));
      expect(chinese).toBe(zh("error.internal"));
      return;
    }
    expect(english, "the English view shows Chinese").not.toMatch(HAN);
    // A sentence of the back end's in English only has its Chinese words;
    // what is left in Latin letters is values (paths, names, a program's own output).
    if (!HAN.test(f.message) && known(f.message)) expect(chinese, "the Chinese view shows an English-only sentence").toMatch(HAN);
    if (HAN.test(f.message)) expect(known(f.message), "a Chinese sentence the catalogue does not know").toBe(true);
  });
});
