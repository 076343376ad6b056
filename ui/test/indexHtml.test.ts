import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { createFakeBridge } from "../src/ipc/bridge";
import { THEMES } from "../src/theme/themes";
import { inlineScripts } from "./helpers/html";

const uiRoot = join(dirname(fileURLToPath(import.meta.url)), "..");
const page = readFileSync(join(uiRoot, "index.html"), "utf8");

interface PageState {
  search?: string;
  hash?: string;
  stored?: Record<string, string>;
  storageThrows?: boolean;
  /** The page's window object (the shell's bridge on it). */
  window?: Record<string, unknown>;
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
  new Function("location", "localStorage", "document", "window", source)(location, localStorage, doc, state.window ?? {});
  return doc;
}

describe("index.html", () => {
  it("has exactly three inline scripts, the root element, the icon and a module entry", () => {
    expect(inlineScripts(page)).toHaveLength(3);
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

  describe("start answers script", () => {
    const early = inlineScripts(page)[1]!;
    const START_ASKS = ["list_commands", "list_sessions", "get_agent_changes_consent"];

    it.each<[string, string | null, string[]]>([
      ["the main window asks the start view's answers", "main", START_ASKS],
      ["another window asks nothing", "voice-overlay", []],
      ["a page without the shell's bridge asks nothing", null, []],
    ])("%s", async (_what, label, asked) => {
      const bridge = label === null ? undefined : createFakeBridge(label, { list_sessions: () => [{ id: "a" }] });
      const win: Record<string, unknown> = { __BRINVEL__: bridge };
      runScript(early, { window: win });
      expect(bridge?.calls ?? []).toEqual(asked.map((cmd) => ({ cmd, args: {} })));
      const replies = win.__BRINVEL_EARLY__ as Record<string, Promise<unknown>> | undefined;
      expect(Object.keys(replies ?? {})).toEqual(asked);
      // Answered or failed, each is kept for the call that takes it; a
      // failure no one took is no unhandled rejection.
      if (replies) await expect(replies.list_sessions).resolves.toEqual([{ id: "a" }]);
      if (replies) await expect(replies.list_commands).rejects.toBe("Command list_commands not found");
    });
  });

  describe("transparency script", () => {
    const transparency = inlineScripts(page)[2]!;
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
