import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { THEMES } from "../src/theme/themes";
import { inlineScripts } from "./helpers/html";

const uiRoot = join(dirname(fileURLToPath(import.meta.url)), "..");
const page = readFileSync(join(uiRoot, "index.html"), "utf8");

interface PageState {
  search?: string;
  hash?: string;
  stored?: Record<string, string>;
  storageThrows?: boolean;
}

/** Runs one inline script against a fresh document with the given address and storage. */
function runScript(source: string, state: PageState): Document {
  const doc = document.implementation.createHTMLDocument("t");
  const location = { search: state.search ?? "", hash: state.hash ?? "" };
  const localStorage = {
    getItem(key: string) {
      if (state.storageThrows) throw new Error("SecurityError");
      return state.stored?.[key] ?? null;
    },
  };
  new Function("location", "localStorage", "document", source)(location, localStorage, doc);
  return doc;
}

describe("index.html", () => {
  it("has exactly two inline scripts, the root element, the icon and a module entry", () => {
    expect(inlineScripts(page)).toHaveLength(2);
    expect(page).toContain('<div id="root"></div>');
    expect(page).toContain('href="/vite.svg"');
    expect(page).toMatch(/<html lang="[a-zA-Z-]+">/);
    expect(page).toMatch(/<script type="module" src="[^"]+"><\/script>/);
  });

  describe("theme script", () => {
    const theme = inlineScripts(page)[0]!;
    const themeOf = (state: PageState) => runScript(theme, state).documentElement.getAttribute("data-theme");

    it.each<[string, PageState, string | null]>([
      ["query wins over storage", { search: "?theme=warm-sand", stored: { "app-theme": "sky-blue" } }, "warm-sand"],
      ["storage when no query", { stored: { "app-theme": "sky-blue" } }, "sky-blue"],
      ["dark is read as deep-space", { search: "?theme=dark" }, "deep-space"],
      ["light is read as classic-light", { stored: { "app-theme": "light" } }, "classic-light"],
      ["an unknown value sets nothing", { search: "?theme=neon" }, null],
      ["an unknown query does not fall back to storage", { search: "?theme=neon", stored: { "app-theme": "sky-blue" } }, null],
      ["nothing stored sets nothing", {}, null],
      ["unreadable storage sets nothing and throws nothing", { storageThrows: true }, null],
    ])("%s", (_name, state, expected) => {
      expect(themeOf(state)).toBe(expected);
    });

    it("accepts exactly the themes the settings offer", () => {
      for (const id of THEMES) expect(themeOf({ search: `?theme=${id}` })).toBe(id);
      expect(themeOf({ search: "?theme=Deep-Space" })).toBeNull();
    });
  });

  describe("transparency script", () => {
    const transparency = inlineScripts(page)[1]!;
    const styles = (hash: string) => [...runScript(transparency, { hash }).head.querySelectorAll("style")].map((s) => s.textContent);

    it.each(["#/desktop-pet", "#/pet-ultimate", "#/pet-ultimate?x=1"])("makes %s transparent", (hash) => {
      expect(styles(hash)).toEqual(["html,body,#root{background:transparent !important}"]);
    });

    it.each(["", "#/", "#/voice-overlay", "#/workspace/desktop"])("leaves %s opaque", (hash) => {
      expect(styles(hash)).toEqual([]);
    });
  });

  it("asks for no window to be shown or focused while it loads", () => {
    // The shell shows the main window at its creation; a show here, answered
    // after the tray had hidden the window, would bring it back.
    for (const script of inlineScripts(page)) expect(script).not.toMatch(/plugin:window\|(show|set_focus)|window_show/);
  });
});
