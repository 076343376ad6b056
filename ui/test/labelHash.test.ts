import { describe, expect, it } from "vitest";
import { fnv1a32, labelHash } from "../src/routing/labelHash";

describe("fnv1a32", () => {
  it("starts from the offset basis for empty text", () => {
    expect(fnv1a32("")).toBe(2166136261);
  });

  it("matches the hand-computed hash of one character", () => {
    // (2166136261 xor 0x61) = 0x811c9da4; 0x811c9da4 * 16777619 mod 2^32 = 0xe40c292c
    expect(fnv1a32("a")).toBe(0xe40c292c);
  });
});

describe("labelHash", () => {
  it.each([
    ["local", "/home/u/proj", "64f89e58"],
    ["remote:7", "/srv/app", "81e7776a"],
    // Each UTF-16 unit is folded in whole; a UTF-8 byte-wise hash would give 0154d0db.
    ["local", "/home/用户/项目", "8f4067e0"],
    // A character outside the basic plane counts as its two surrogate units.
    ["local", "/tmp/😀", "5c390f8a"],
    // Leading zeros are kept: always eight digits.
    ["local", "/p650", "00d04eaa"],
  ])("hashes %s :: %s to %s", (workspace, path, expected) => {
    expect(labelHash(workspace, path)).toBe(expected);
  });

  it("separates workspaces that share a path", () => {
    expect(labelHash("local", "/srv/app")).not.toBe(labelHash("remote:7", "/srv/app"));
  });
});
