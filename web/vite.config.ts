import { defineConfig } from "vitest/config";

// The static export lands in ../out, which the native build packs into the
// executable. Everything is served from the root of the app origin.
export default defineConfig({
  base: "/",
  esbuild: {
    jsx: "automatic",
    jsxImportSource: "react",
  },
  build: {
    outDir: "../out",
    emptyOutDir: true,
    assetsDir: "assets",
    // The window only talks to its own origin; keep every asset a file so
    // nothing ends up as an inline data: URL outside the CSP's img-src.
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
    rollupOptions: {
      onLog(level, log, handler) {
        // Libraries mark their modules "use client"; meaningless for a bundle.
        if (log.code === "MODULE_LEVEL_DIRECTIVE") return;
        handler(level, log);
      },
    },
  },
  test: {
    environment: "node",
    include: ["lib/**/*.test.ts", "components/**/*.test.ts", "app/**/*.test.ts"],
  },
});
