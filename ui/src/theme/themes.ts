// The same list and storage key are repeated in the first inline script of
// index.html, which applies the theme before any style sheet loads.
export const THEMES = [
  "deep-space",
  "cyberpunk-violet",
  "amber-forge",
  "classic-light",
  "warm-sand",
  "sky-blue",
  "system",
] as const;

export type ThemeId = (typeof THEMES)[number];

export const DEFAULT_THEME: ThemeId = "deep-space";
export const THEME_STORAGE_KEY = "app-theme";

export function isThemeId(value: unknown): value is ThemeId {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

/** The theme the page currently shows (set by the inline script or by `applyTheme`). */
export function currentTheme(): ThemeId {
  const value = document.documentElement.getAttribute("data-theme");
  return isThemeId(value) ? value : DEFAULT_THEME;
}

/** Shows the theme at once and keeps it for the next start. */
export function applyTheme(theme: ThemeId): void {
  document.documentElement.setAttribute("data-theme", theme);
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage can be unavailable; the theme still applies to this page.
  }
}
