#!/usr/bin/env node
// Vendors the interface's fonts: takes the Latin WOFF2 files of the two
// @fontsource packages, converts them to TrueType with woff2_decompress
// (Debian package woff2) into src/fonts/, and copies each family's licence
// text unchanged into public/licenses/. Run by hand after changing a font
// package; the results are committed, so the build itself never converts.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const families = [
  { pkg: "bricolage-grotesque", weights: [400, 500, 600, 700, 800], licence: "OFL-BricolageGrotesque.txt" },
  { pkg: "jetbrains-mono", weights: [500, 600, 700], licence: "OFL-JetBrainsMono.txt" },
];

const work = fs.mkdtempSync(path.join(os.tmpdir(), "tarn-fonts-"));
try {
  fs.mkdirSync(path.join(web, "src/fonts"), { recursive: true });
  fs.mkdirSync(path.join(web, "public/licenses"), { recursive: true });
  for (const { pkg, weights, licence } of families) {
    const dir = path.join(web, "node_modules/@fontsource", pkg);
    for (const weight of weights) {
      const source = path.join(dir, "files", `${pkg}-latin-${weight}-normal.woff2`);
      const copy = path.join(work, `${pkg}-${weight}.woff2`);
      fs.copyFileSync(source, copy);
      execFileSync("woff2_decompress", [copy], { stdio: "inherit" });
      fs.copyFileSync(path.join(work, `${pkg}-${weight}.ttf`), path.join(web, "src/fonts", `${pkg}-${weight}.ttf`));
    }
    fs.copyFileSync(path.join(dir, "LICENSE"), path.join(web, "public/licenses", licence));
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
