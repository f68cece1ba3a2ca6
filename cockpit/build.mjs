// SPDX-License-Identifier: MIT
// Builds the page into dist/: one minified script and one style sheet from
// src/, beside index.html and manifest.json. No source maps and no time
// stamps, so that the same lockfile and sources give the same bytes.
//   node build.mjs [OUT_DIR]
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, "dist"));

// PatternFly's base style sheet brings its own fonts; the console's users
// have their system fonts, and the page stays small without them.
const noFonts = {
  name: "no-fonts",
  setup(build) {
    build.onLoad({ filter: /@patternfly[\\/].*\.css$/ }, async (args) => {
      const css = await fs.promises.readFile(args.path, "utf8");
      return { contents: css.replace(/@font-face\s*\{[^}]*\}/g, ""), loader: "css" };
    });
  },
};

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
await esbuild.build({
  entryPoints: { index: path.join(here, "src/index.jsx") },
  bundle: true,
  minify: true,
  legalComments: "none",
  target: ["es2020"],
  format: "iife",
  jsx: "automatic",
  define: { "process.env.NODE_ENV": '"production"' },
  loader: { ".woff2": "file", ".svg": "file", ".png": "file" },
  assetNames: "assets/[name]-[hash]",
  outdir: out,
  plugins: [noFonts],
  logLevel: "warning",
});
for (const f of ["index.html", "manifest.json"])
  fs.copyFileSync(path.join(here, "src", f), path.join(out, f));
