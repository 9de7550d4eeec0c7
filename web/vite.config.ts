import { mkdirSync, writeFileSync } from "node:fs";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The two Latin font files are preloaded from the document head; their
// built names carry a content hash, so the links are written after bundling.
function preloadLatinFonts(): Plugin {
  return {
    name: "sorvel-preload-latin-fonts",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const files = Object.keys(ctx.bundle ?? {}).filter((f) => /geist(-mono)?-latin-wght-normal-[^/]*\.woff2$/.test(f));
        const links = files
          .sort()
          .map((f) => `<link rel="preload" href="/${f}" as="font" type="font/woff2" crossorigin />`)
          .join("\n    ");
        return html.replace("<!--font-preloads-->", links);
      },
    },
  };
}

// The page script starts after the window's first frame: show.js loads it
// once the window is shown and a frame has been drawn, so the splash in the
// document paints without waiting for the script to be compiled and run. The
// script is fetched meanwhile (modulepreload).
function startAfterFirstFrame(): Plugin {
  return {
    name: "sorvel-start-after-first-frame",
    apply: "build",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const entry = /<script type="module" crossorigin src="([^"]+)"><\/script>/.exec(html);
        if (!entry || !html.includes('<script src="/show.js"></script>')) {
          throw new Error("index.html: no entry script or no show.js to start it");
        }
        return html
          .replace(entry[0], `<link rel="modulepreload" crossorigin href="${entry[1]}">`)
          .replace('<script src="/show.js"></script>', `<script src="/show.js" data-app="${entry[1]}"></script>`);
      },
    },
  };
}

// Writes the rendered size of every module, for tools/bundle-report.mjs.
function moduleSizes(): Plugin {
  return {
    name: "sorvel-module-sizes",
    apply: "build",
    generateBundle(_options, bundle) {
      const sizes: { id: string; size: number; chunk: string }[] = [];
      for (const item of Object.values(bundle)) {
        if (item.type !== "chunk") continue;
        for (const [id, m] of Object.entries(item.modules)) {
          sizes.push({ id: id.replace(/^.*node_modules\//, "").replace(process.cwd() + "/", ""), size: m.renderedLength, chunk: item.fileName });
        }
      }
      sizes.sort((a, b) => b.size - a.size);
      mkdirSync("node_modules", { recursive: true });
      writeFileSync("node_modules/.sorvel-bundle-modules.json", JSON.stringify(sizes));
    },
  };
}

// The static export lands in ../out, which the native build packs into the
// executable. Everything is served from the root of the app origin.
export default defineConfig({
  base: "/",
  plugins: [preloadLatinFonts(), startAfterFirstFrame(), moduleSizes()],
  esbuild: {
    jsx: "automatic",
    jsxImportSource: "react",
  },
  build: {
    outDir: "../out",
    emptyOutDir: true,
    assetsDir: "assets",
    // The window only talks to its own origin; keep every asset a file so
    // nothing ends up as an inline data: URL.
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
    // A size report per build is printed by tools/bundle-report.mjs instead.
    reportCompressedSize: false,
    rollupOptions: {
      onLog(level, log, handler) {
        // Libraries mark their modules "use client"; meaningless for a bundle.
        if (log.code === "MODULE_LEVEL_DIRECTIVE") return;
        handler(level, log);
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**"],
    setupFiles: ["test/setup.ts"],
    restoreMocks: true,
    // The default 5 s is a wall-clock limit that a busy machine reaches with
    // tests that pass; the tests' own waits use fake timers.
    testTimeout: 30000,
  },
});
