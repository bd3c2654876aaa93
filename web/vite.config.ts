/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import { budgetPlugin } from "./scripts/budget-plugin.mjs";

// The host serves the build under a policy with script-src 'self' (plus the
// script hashes) and style-src 'self': nothing may be inlined or evaluated.
export default defineConfig({
  base: "/",
  plugins: [budgetPlugin()],
  esbuild: { jsx: "automatic" },
  build: {
    outDir: process.env.TARN_WEB_OUT_DIR || "dist",
    emptyOutDir: true,
    sourcemap: false,
    // Never turn a font, image or worklet into a data: address.
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    target: "es2022",
    rollupOptions: {
      // Packages' "use client" markers and comments that Rollup drops are noise.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE" || warning.code === "INVALID_ANNOTATION") return;
        warn(warning);
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // CI runs the suites beside the host's build and tests: a component test
    // that takes one second here can take ten there.
    testTimeout: 30_000,
    setupFiles: ["test/setup.ts"],
  },
});
