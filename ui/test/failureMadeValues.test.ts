// The failures whose values the program words itself: a helper's Chinese
// word ("安装失败: " + a reason it picks), a constant, a parameter a caller
// fills, a nested failure's sentence. fixtures/failureMadeValues.json holds
// each as the program can make it, its own words put in its values (made by
// `python3 tools/failure_texts.py made --write ui/test/fixtures/failureMadeValues.json`,
// and script_failure_texts fails while it is stale). What is left a "{}" is a
// value from outside (a path, a program's output) and is filled with Latin
// text. The English view of each must hold no Chinese: the catalogue words
// the failure and, value by value, what the program put in it.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { errorText } from "../src/errors/errorText";
import { loadLanguage, translate } from "../src/i18n";
import { InvokeError } from "../src/ipc/invoke";

await loadLanguage("en");
await loadLanguage("zh-CN");
const en = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("en", key, vars);
const zh = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("zh-CN", key, vars);
const HAN = /[\u3400-\u9fff\uf900-\ufaff]/;

interface MadeFailure {
  readonly text: string;
  readonly from: string;
}

const FIXTURE = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "failureMadeValues.json");
const MADE = JSON.parse(readFileSync(FIXTURE, "utf8")) as MadeFailure[];

/** The failure as a person meets it: each value from outside a different Latin text. */
function filled(template: string): string {
  let n = 0;
  return template.replace(/\{\}/g, () => `v${++n}`);
}

describe("a failure with the program's own Chinese words in its values", () => {
  it.each(MADE.map((f) => [f.from, f.text]))("%s: %s", (_from, text) => {
    const failure = new InvokeError("row", filled(text), "OTHER");
    const english = errorText(failure, en);
    expect(english, `the English view shows Chinese: ${english}`).not.toMatch(HAN);
    // The Chinese view keeps the program's own words.
    expect(errorText(failure, zh)).toMatch(HAN);
  });
});
