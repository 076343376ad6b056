import { describe, expect, it } from "vitest";
import { isShellWrapperPrefix, prefixProblem } from "../src/codex/rules";
import { en } from "../src/i18n/en";
import { zh } from "../src/i18n/zh";

describe("codex rule prefixes", () => {
  it.each([
    ["bash -lc", true],
    ["/bin/bash -lc", true],
    ["sh -c", true],
    ["sudo", true],
    ["env", true],
    ["  zsh   -l -c ", true],
    ["bash -lc 'npm test'", false],
    ["bash scripts/build.sh", false],
    ["npm test", false],
    ["bashful -c", false],
    ["", false],
  ])("%j is a shell wrapper alone: %s", (prefix, wrapper) => {
    expect(isShellWrapperPrefix(prefix)).toBe(wrapper);
  });

  it("explains each refusal in plain words in both languages", () => {
    for (const [prefix, key] of [
      ["   ", "codex.rules.emptyPrefix"],
      ["bash -lc", "codex.rules.wrapperPrefix"],
      ["git status", null],
    ] as const) {
      expect(prefixProblem(prefix)).toBe(key);
      if (key) {
        expect(en[key]).toMatch(/[a-z]{4}/);
        expect(zh[key]).not.toBe(en[key]);
      }
    }
  });
});
