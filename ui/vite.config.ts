import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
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
