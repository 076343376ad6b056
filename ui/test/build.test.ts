// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { afterAll, describe, expect, it } from "vitest";
import { inlineScripts } from "./helpers/html";

const uiRoot = join(dirname(fileURLToPath(import.meta.url)), "..");
const outDir = mkdtempSync(join(tmpdir(), "brinvel-ui-build-"));

afterAll(() => rmSync(outDir, { recursive: true, force: true }));

describe("production build", () => {
  it("keeps the theme scripts ahead of the style sheet and hashes chunks under /assets/", async () => {
    await build({ root: uiRoot, logLevel: "silent", build: { outDir, emptyOutDir: true } });
    const built = readFileSync(join(outDir, "index.html"), "utf8");
    const source = readFileSync(join(uiRoot, "index.html"), "utf8");

    expect(inlineScripts(built)).toEqual(inlineScripts(source));
    const entry = built.match(/<script type="module" crossorigin src="(\/assets\/index-[\w-]{8}\.js)">/);
    const sheet = built.match(/<link rel="stylesheet" crossorigin href="(\/assets\/index-[\w-]{8}\.css)">/);
    expect(entry).not.toBeNull();
    expect(sheet).not.toBeNull();
    // The theme must be set before any style applies.
    expect(built.indexOf(inlineScripts(source)[1]!)).toBeLessThan(built.indexOf(sheet![0]));
    const assets = readdirSync(join(outDir, "assets"));
    expect(assets).toContain(entry![1]!.slice("/assets/".length));
    // Each language's texts are a chunk of their own, not in the first script.
    const first = readFileSync(join(outDir, entry![1]!), "utf8");
    // The scripts write every character past ASCII as an escape (see below).
    const written = (text: string) =>
      text.replace(/[^\x00-\x7f]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0"));
    for (const [language, text] of [["zh", written("保存当前登录")], ["en", "Save the current login"]]) {
      expect(first, language).not.toContain(text);
      expect(assets.filter((a) => a.endsWith(".js") && readFileSync(join(outDir, "assets", a), "utf8").includes(text!))).toHaveLength(1);
    }
    // All ASCII: WebKit keeps the script's text as long as the page, one byte
    // a character only when no character is past Latin-1.
    const beyondAscii = [...first.matchAll(/[^\x00-\x7f]+/g)].map((m) => first.slice(Math.max(0, m.index - 40), m.index + m[0].length));
    expect(beyondAscii).toEqual([]);
    expect(readdirSync(outDir)).toContain("vite.svg");
    // The whole production build runs inside the test, beside the other test
    // files' workers: a quiet machine does it in seconds, two cores shared
    // with three times as many busy processes took over a minute. The ceiling
    // is for a hung build only.
  }, 900_000);
});
