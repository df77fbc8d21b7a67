import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // The window's policy admits script files by hash only: no inline helpers, no preload polyfill.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // The page is served from the executable, never over a network: one larger script costs nothing.
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The view tests render whole views in jsdom; on a loaded machine one can take longer than the
    // default 5 s without anything being wrong.
    testTimeout: 20000,
    setupFiles: ["src/test/setup.ts"],
  },
});
