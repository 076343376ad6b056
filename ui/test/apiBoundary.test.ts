// @vitest-environment node
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = join(dirname(fileURLToPath(import.meta.url)), "..", "src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

// Command names live in the api folder only, so a command's callers are found
// by its typed function and a renamed command is one edit.
const CALLS_BACK_END = /\bimport\s*\{[^}]*\binvoke(Quietly)?\b[^}]*\}\s*from\s*"[^"]*ipc\/invoke"/;

describe("the api folder is the only caller of the back end", () => {
  it("no module outside api/ and ipc/ imports invoke", () => {
    const offenders = sources(SRC)
      .map((path) => relative(SRC, path))
      .filter((path) => !path.startsWith("api/") && !path.startsWith("ipc/"))
      .filter((path) => CALLS_BACK_END.test(readFileSync(join(SRC, path), "utf8")));
    expect(offenders).toEqual([]);
  });
});
