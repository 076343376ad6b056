// Which language the interface starts in, with no imports: the build writes
// `languageForLocale`'s own text into the page's first script
// (vite.config.ts), which fetches that language's texts while the entry
// script is still being read.

export const LANGUAGES = ["zh-CN", "en"] as const;
export type Language = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = "zh-CN";
export const LANGUAGE_STORAGE_KEY = "app-language";

/**
 * The language for a system locale ("zh_CN.UTF-8", "zh-TW", "en-US", ...):
 * every Chinese variant gives Chinese, any other locale English. No locale
 * at all (unset, "C", "POSIX") gives null: the caller keeps its default.
 * It reads nothing outside its body: the page's first script carries its text.
 */
export function languageForLocale(locale: string | null | undefined): Language | null {
  if (typeof locale !== "string") return null;
  const tag = locale.trim().split(/[.@]/)[0]!.replace(/_/g, "-").toLowerCase();
  if (tag === "" || tag === "c" || tag === "posix") return null;
  return tag === "zh" || tag.startsWith("zh-") ? "zh-CN" : "en";
}
