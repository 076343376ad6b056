import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import type { MessageKey } from "./zh";

export type { MessageKey };

export const LANGUAGES = ["zh-CN", "en"] as const;
export type Language = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = "zh-CN";
export const LANGUAGE_STORAGE_KEY = "app-language";

type Table = Record<MessageKey, string>;

// Each language's texts are a chunk of their own: the first script carries
// neither, and the page loads only the language it shows.
const LOADERS: Record<Language, () => Promise<Table>> = {
  "zh-CN": () => import("./zh").then((m) => m.zh),
  en: () => import("./en").then((m) => m.en),
};
const TABLES: Partial<Record<Language, Table>> = {};
const LOADING: Partial<Record<Language, Promise<void>>> = {};

/** Texts that come after their language's table, in one language. */
export type LaterTexts = (language: Language) => Readonly<Record<string, string>>;
// Texts a chunk of their own brings after the first picture (the failure
// catalogue comes with the first failure): joined to every table loaded and
// to come, and every provider draws again with them.
const LATER: LaterTexts[] = [];
const LATER_ARRIVED = new Set<() => void>();

function withLater(language: Language, table: Table, later: readonly LaterTexts[]): Table {
  if (later.length === 0) return table;
  const joined: Record<string, string> = { ...table };
  for (const textsOf of later) Object.assign(joined, textsOf(language));
  return joined as Table;
}

/** Joins texts that arrived later to the tables; the page shows them at once. */
export function addTexts(textsOf: LaterTexts): void {
  LATER.push(textsOf);
  for (const language of LANGUAGES) {
    const table = TABLES[language];
    if (table) TABLES[language] = withLater(language, table, [textsOf]);
  }
  for (const arrived of LATER_ARRIVED) arrived();
}

/** Loads a language's texts once; a failed load may be tried again. */
export function loadLanguage(language: Language): Promise<void> {
  if (TABLES[language]) return Promise.resolve();
  LOADING[language] ??= LOADERS[language]().then(
    (table) => {
      TABLES[language] = withLater(language, table, LATER);
    },
    (error: unknown) => {
      delete LOADING[language];
      throw error;
    },
  );
  return LOADING[language]!;
}

export function isLanguage(value: unknown): value is Language {
  return typeof value === "string" && (LANGUAGES as readonly string[]).includes(value);
}

/** The language the user chose earlier, or null when there is no (valid) choice. */
export function storedLanguage(): Language | null {
  try {
    const value = localStorage.getItem(LANGUAGE_STORAGE_KEY);
    return isLanguage(value) ? value : null;
  } catch {
    return null;
  }
}

/**
 * The language for a system locale ("zh_CN.UTF-8", "zh-TW", "en-US", ...):
 * every Chinese variant gives Chinese, any other locale English. No locale
 * at all (unset, "C", "POSIX") gives null: the caller keeps its default.
 */
export function languageForLocale(locale: string | null | undefined): Language | null {
  if (typeof locale !== "string") return null;
  const tag = locale.trim().split(/[.@]/)[0]!.replace(/_/g, "-").toLowerCase();
  if (tag === "" || tag === "c" || tag === "posix") return null;
  return tag === "zh" || tag.startsWith("zh-") ? "zh-CN" : "en";
}

/**
 * The language the interface starts in: the stored choice wins; without one,
 * the system locale's. Its answer is waited for, however long a busy machine
 * takes: a guess after a while would start a person in the wrong language.
 * Only a failed question (no bridge) gives the default.
 */
export async function startLanguage(systemLocale: () => Promise<string | null>): Promise<Language> {
  const language = storedLanguage() ?? (await languageOfSystem(systemLocale));
  // The first picture is drawn in this language: its texts are read first.
  // Should they not arrive, the other language's are better than none.
  try {
    await loadLanguage(language);
  } catch {
    const other = LANGUAGES.find((l) => l !== language)!;
    await loadLanguage(other).catch(() => {});
  }
  return language;
}

async function languageOfSystem(systemLocale: () => Promise<string | null>): Promise<Language> {
  const locale = await systemLocale().catch(() => null);
  return languageForLocale(locale) ?? DEFAULT_LANGUAGE;
}

/**
 * Looks a text up and fills "{name}" placeholders from `vars`. A language
 * whose texts have not arrived shows the loaded one's; none loaded shows the key.
 */
export function translate(language: Language, key: MessageKey, vars?: Record<string, string | number>): string {
  const table = TABLES[language] ?? LANGUAGES.map((l) => TABLES[l]).find(Boolean);
  const text = table?.[key] ?? key;
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole));
}

export type Translate = (key: MessageKey, vars?: Record<string, string | number>) => string;

interface I18nValue {
  language: Language;
  setLanguage(language: Language): void;
  t: Translate;
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ children, initialLanguage }: { children: ReactNode; initialLanguage?: Language }) {
  const [language, setLanguageState] = useState<Language>(() => initialLanguage ?? storedLanguage() ?? DEFAULT_LANGUAGE);
  // Texts joined later give a new `t`, so what was drawn without them is drawn again.
  const [textsAdded, setTextsAdded] = useState(LATER.length);
  useEffect(() => {
    const arrived = () => setTextsAdded(LATER.length);
    LATER_ARRIVED.add(arrived);
    arrived();
    return () => void LATER_ARRIVED.delete(arrived);
  }, []);

  // In the same commit as the texts, so the page never shows one language
  // under the other's lang attribute (screen readers and hyphenation read it).
  useLayoutEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const setLanguage = useCallback((next: Language) => {
    const apply = () => {
      setLanguageState(next);
      try {
        localStorage.setItem(LANGUAGE_STORAGE_KEY, next);
      } catch {
        // Without storage the choice lasts for this page only.
      }
    };
    // Every text changes at once: at once when the language's texts are
    // here, else when they have arrived.
    if (TABLES[next]) return apply();
    loadLanguage(next).then(apply, (error: unknown) =>
      console.error("[i18n] the texts of", next, "did not load", error),
    );
  }, []);

  const value = useMemo<I18nValue>(
    () => ({ language, setLanguage, t: (key, vars) => translate(language, key, vars) }),
    [language, setLanguage, textsAdded],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n outside I18nProvider");
  return value;
}
