import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { DEFAULT_LANGUAGE, LANGUAGE_STORAGE_KEY, languageForLocale, startLanguage } from "../src/i18n";
import { en } from "../src/i18n/en";
import { zh } from "../src/i18n/zh";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("translation tables", () => {
  it("have the same keys", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(zh).sort());
  });

  it("have no empty text and the same placeholders in both languages", () => {
    for (const [key, text] of Object.entries(zh)) {
      const other = en[key as keyof typeof zh];
      expect(text.trim(), key).not.toBe("");
      expect(other.trim(), key).not.toBe("");
      expect(placeholders(other), key).toEqual(placeholders(text));
    }
  });
});

describe("the language from the system locale", () => {
  it.each([
    ["zh_CN.UTF-8", "zh-CN"],
    ["zh-CN", "zh-CN"],
    ["zh_TW.Big5", "zh-CN"],
    ["zh-Hant-HK", "zh-CN"],
    ["zh", "zh-CN"],
    ["en_US.UTF-8", "en"],
    ["en-GB", "en"],
    ["de_DE@euro", "en"],
    ["zu_ZA", "en"],
    ["C", null],
    ["POSIX", null],
    ["C.UTF-8", null],
    ["", null],
    [null, null],
  ] as const)("%s gives %s", (locale, expected) => {
    expect(languageForLocale(locale)).toBe(expected);
  });

  it("a stored choice wins and the locale is not asked", async () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, "zh-CN");
    const ask = vi.fn(async () => "en-US");
    expect(await startLanguage(ask)).toBe("zh-CN");
    expect(ask).not.toHaveBeenCalled();
  });

  it.each([
    ["an English locale", "en-US", "en"],
    ["a Chinese locale", "zh-TW", "zh-CN"],
    ["no locale", null, DEFAULT_LANGUAGE],
    ["a failed question", new Error("no bridge"), DEFAULT_LANGUAGE],
    ["a stored value that is no language", "en_US", "en"],
  ] as const)("without a stored choice, %s", async (what, ask, expected) => {
    if (what === "a stored value that is no language") localStorage.setItem(LANGUAGE_STORAGE_KEY, "klingon");
    const answer = ask;
    const asked = (): Promise<string | null> =>
      answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    expect(await startLanguage(asked)).toBe(expected);
  });

  it("waits for a locale that answers late instead of guessing", async () => {
    vi.useFakeTimers();
    let answer: (locale: string | null) => void = () => {};
    const started = startLanguage(() => new Promise<string | null>((resolve) => (answer = resolve)));
    let settled = false;
    void started.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(settled).toBe(false);
    vi.useRealTimers();
    answer("en_US.UTF-8");
    expect(await started).toBe("en");
  });
});

describe("texts loaded per language", () => {
  // A fresh copy of the module: no language's texts loaded yet.
  async function freshI18n() {
    vi.resetModules();
    return import("../src/i18n");
  }

  it("reads only the starting language's texts; another language shows them until its own arrive", async () => {
    const i18n = await freshI18n();
    expect(i18n.translate("en", "titlebar.minimize")).toBe("titlebar.minimize");
    expect(await i18n.startLanguage(async () => "en-US")).toBe("en");
    expect(i18n.translate("en", "titlebar.minimize")).toBe(en["titlebar.minimize"]);
    expect(i18n.translate("zh-CN", "titlebar.minimize")).toBe(en["titlebar.minimize"]);
    await i18n.loadLanguage("zh-CN");
    expect(i18n.translate("zh-CN", "titlebar.minimize")).toBe(zh["titlebar.minimize"]);
  });

  it("switches every text at once when the new language's texts have arrived, and keeps the choice", async () => {
    const i18n = await freshI18n();
    const language = await i18n.startLanguage(async () => "en-US");
    function Probe() {
      const { t, setLanguage } = i18n.useI18n();
      return (
        <button type="button" onClick={() => setLanguage("zh-CN")}>
          {t("titlebar.minimize")}|{t("titlebar.close")}
        </button>
      );
    }
    render(
      <i18n.I18nProvider initialLanguage={language}>
        <Probe />
      </i18n.I18nProvider>,
    );
    const button = screen.getByRole("button");
    act(() => fireEvent.click(button));
    // Not yet loaded: still the old language, never a key.
    expect(button.textContent).toBe(`${en["titlebar.minimize"]}|${en["titlebar.close"]}`);
    await waitFor(() => expect(button.textContent).toBe(`${zh["titlebar.minimize"]}|${zh["titlebar.close"]}`));
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("zh-CN");
    expect(document.documentElement.lang).toBe("zh-CN");
  });
});
