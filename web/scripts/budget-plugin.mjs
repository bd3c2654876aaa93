// The bundle budget: the entry chunk plus everything it imports statically
// (JS and CSS), gzipped, must stay within web/budget.json. Prints the initial
// size and each lazy chunk's size after every build and fails above budget.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

const gzipSize = (text) => zlib.gzipSync(typeof text === "string" ? Buffer.from(text) : text, { level: 9 }).length;
const kib = (bytes) => (bytes / 1024).toFixed(1);

/**
 * Sizes of a Rollup bundle: the entry chunks with their static imports and
 * their CSS, and every other chunk on its own.
 * @param {Record<string, any>} bundle  Rollup's output bundle
 * @returns {{ initial: number, initialFiles: string[], lazy: {file: string, size: number}[] }}
 */
export function measureBundle(bundle) {
  const chunks = Object.values(bundle).filter((o) => o.type === "chunk");
  const initial = new Set();
  const visit = (name) => {
    if (initial.has(name)) return;
    const chunk = bundle[name];
    if (!chunk || chunk.type !== "chunk") return;
    initial.add(name);
    for (const css of chunk.viteMetadata?.importedCss ?? []) initial.add(css);
    for (const imported of chunk.imports) visit(imported);
  };
  for (const chunk of chunks) if (chunk.isEntry) visit(chunk.fileName);
  const sizeOf = (name) => {
    const o = bundle[name];
    return gzipSize(o.type === "chunk" ? o.code : o.source);
  };
  const initialFiles = [...initial].sort();
  return {
    initial: initialFiles.reduce((sum, name) => sum + sizeOf(name), 0),
    initialFiles,
    lazy: chunks
      .filter((c) => !initial.has(c.fileName))
      .map((c) => ({ file: c.fileName, size: sizeOf(c.fileName) + (c.viteMetadata?.importedCss ? [...c.viteMetadata.importedCss].reduce((s, css) => s + sizeOf(css), 0) : 0) }))
      .sort((a, b) => (a.file < b.file ? -1 : 1)),
  };
}

/** @returns {import("vite").Plugin} */
export function budgetPlugin(budgetFile = path.resolve(here, "../budget.json")) {
  const budget = JSON.parse(fs.readFileSync(budgetFile, "utf8")).initialKiB;
  return {
    name: "tarn-bundle-budget",
    apply: "build",
    generateBundle(_options, bundle) {
      const sizes = measureBundle(bundle);
      console.log(`initial chunk: ${kib(sizes.initial)} KiB gzip (budget ${budget} KiB)`);
      for (const chunk of sizes.lazy) console.log(`lazy chunk ${chunk.file}: ${kib(chunk.size)} KiB gzip`);
      if (sizes.initial > budget * 1024) {
        this.error(`the initial chunk is ${kib(sizes.initial)} KiB gzip, above the budget of ${budget} KiB`);
      }
    },
  };
}
