// The failures the rows answer to bad input, as the window receives them
// (fixtures/failureSweep.json: made by `tools/failure_sweep.py
// build/src/brinvel-invoke ui/test/fixtures/failureSweep.json`, which calls
// each row that touches only its arguments and this machine's files with
// empty, missing and system-refused values in a fresh HOME holding broken
// settings, under a Chinese system locale). Each reads in the person's
// language: no Chinese in an English view, no sentence left in English only
// in a Chinese view, no raw code of the system or a library, and said once.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { errorText } from "../src/errors/errorText";
import { loadLanguage, translate } from "../src/i18n";
import { InvokeError } from "../src/ipc/invoke";
import { englishSentencesIn, HAN, known, RAW_CODE, saidTwice } from "./helpers/failureRule";

await loadLanguage("en");
await loadLanguage("zh-CN");
const en = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("en", key, vars);
const zh = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("zh-CN", key, vars);

interface SweptFailure {
  readonly cmd: string;
  readonly code: string;
  readonly message: string;
  readonly data?: Record<string, unknown>;
}

const FIXTURE = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "failureSweep.json");
const SWEEP = JSON.parse(readFileSync(FIXTURE, "utf8")) as SweptFailure[];

describe("every failure of the sweep in the person's language", () => {
  it("has enough failures from enough rows to stand for them", () => {
    expect(SWEEP.length).toBeGreaterThan(80);
    expect(new Set(SWEEP.map((f) => f.cmd)).size).toBeGreaterThan(50);
  });

  it.each([
    ["a typed value the decoder refused", (f: SweptFailure) => f.code === "ARGUMENT_REFUSED"],
    ["a system error by its number", (f: SweptFailure) => /\(os error \d+\)/.test(f.message)],
    ["a settings file that does not parse", (f: SweptFailure) => /JSON|TOML/.test(f.message)],
  ])("holds %s", (_origin, isOfOrigin) => {
    expect(SWEEP.some(isOfOrigin)).toBe(true);
  });

  it.each(SWEEP.map((f) => [f.cmd, f.message, f]))("%s: %s", (_cmd, _message, f) => {
    const failure = new InvokeError(f.cmd, f.message, f.code, f.data);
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
    expect(english, "a raw code in the English view").not.toMatch(RAW_CODE);
    expect(chinese, "a raw code in the Chinese view").not.toMatch(RAW_CODE);
    expect(saidTwice(english), "said twice in the English view").toBeUndefined();
    expect(saidTwice(chinese), "said twice in the Chinese view").toBeUndefined();
    // A sentence of the back end's in English only has its Chinese words;
    // what is left in Latin letters is values (paths, names, a program's own output).
    // A refused argument is shown as its refusal's own sentence.
    const said = f.code === "ARGUMENT_REFUSED" && typeof f.data?.reason === "string" ? f.data.reason : f.message;
    if (!HAN.test(said) && known(said)) expect(chinese, "the Chinese view shows an English-only sentence").toMatch(HAN);
    if (HAN.test(said)) expect(known(said), "a Chinese sentence the catalogue does not know").toBe(true);
  });
});

// The window walk (tests/e2e/failures_driver.mjs) reads a Chinese view's text
// by the same rule: the program's own English is caught, values are not.
describe("the program's English told from values in a Chinese view's text", () => {
  const interfaceTexts = new Set([en("error.internal")]);
  it.each([
    ["a catalogue sentence left in English", "读取失败：The host name could not be resolved: dav.example.invalid", 1],
    ["an interface text left in English", `同步 ${en("error.internal")}`, 1],
    ["a path, a model name and a host", "解析 JSON 失败: /home/me/.claude/settings.json · claude-sonnet-4-5 · api.example.com", 0],
    ["a program's own output quoted", "服务商的答复：\u201cinvalid x-api-key\u201d", 0],
  ])("%s", (_case, text, found) => {
    expect(englishSentencesIn(text, interfaceTexts)).toHaveLength(found);
  });
});
