import type { OutputChunk } from "rollup";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { DEFAULT_LANGUAGE, LANGUAGE_STORAGE_KEY, LANGUAGES, languageForLocale, type Language } from "./src/i18n/choice";

/** The module of each language's texts (i18n/index.tsx imports them by these names). */
const TEXT_MODULES: Record<Language, string> = { "zh-CN": "/src/i18n/zh.ts", en: "/src/i18n/en.ts" };

/**
 * The page's first script fetches the texts of the language it will start in
 * (the stored choice, else the locale the shell passed in the page, as
 * i18n's startLanguage decides) while the entry script is still being read:
 * without it the texts' chunk was asked only once the entry had run, and the
 * first picture waited for its fetch after the entry's. An import, not a
 * `modulepreload` link: WebKit fetched the linked chunk again at the import.
 */
function fetchStartLanguageEarly(): Plugin {
  return {
    name: "fetch-start-language-early",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const chunks = Object.values(ctx.bundle ?? {}).filter((out): out is OutputChunk => out.type === "chunk");
        const files: Partial<Record<Language, string>> = {};
        for (const language of LANGUAGES) {
          const chunk = chunks.find((c) => c.facadeModuleId?.endsWith(TEXT_MODULES[language]));
          if (!chunk) throw new Error(`no chunk holds the texts of ${language}`);
          files[language] = `/${chunk.fileName}`;
        }
        const script =
          `(function(){var b=window.__BRINVEL__;if(!b||b.locale===undefined)return;` +
          `var files=${JSON.stringify(files)},stored=null;` +
          `try{stored=localStorage.getItem(${JSON.stringify(LANGUAGE_STORAGE_KEY)})}catch(e){}` +
          `var language=files.hasOwnProperty(stored)?stored:(${languageForLocale.toString()})(b.locale)||${JSON.stringify(DEFAULT_LANGUAGE)};` +
          `import(files[language]).catch(function(){})})()`;
        // Before the entry and the style sheet: an inline script after a
        // style sheet waits for it.
        const entry = html.indexOf('<script type="module"');
        if (entry < 0) throw new Error("the page has no entry script");
        return `${html.slice(0, entry)}<script>${script}</script>\n    ${html.slice(entry)}`;
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [fetchStartLanguageEarly()],
  // Scripts written in ASCII (other characters as escapes): WebKit keeps a
  // script's text for as long as the page lives (functions are compiled from
  // it when first called), one byte a character when all of it is Latin-1,
  // two when a single character is not. Escapes in regular expressions are
  // not made here: write those characters as escapes (test/build.test.ts
  // fails on any that reach the entry).
  esbuild: { jsx: "automatic", charset: "ascii" },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
  },
  // A development build of the shell loads the interface from here.
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    setupFiles: ["test/setup.ts"],
    // Above the waits' own ceiling (test/setup.ts): a test ends by its
    // conditions, and only a hang reaches this.
    testTimeout: 60000,
  },
});
