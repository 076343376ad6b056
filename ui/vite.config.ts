import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "/",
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
