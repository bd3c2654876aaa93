import zlib from "node:zlib";
import { describe, expect, it } from "vitest";
import { measureBundle } from "../../scripts/budget-plugin.mjs";

const gz = (text: string) => zlib.gzipSync(Buffer.from(text), { level: 9 }).length;
const chunk = (fileName: string, code: string, extra: object = {}) => ({
  type: "chunk", fileName, code, isEntry: false, imports: [], dynamicImports: [], viteMetadata: { importedCss: new Set() }, ...extra,
});

describe("the bundle budget", () => {
  it("counts the entry and its static imports with their CSS, not its dynamic imports", () => {
    const codes = { entry: "a".repeat(300) + "entry", shared: "shared code ".repeat(40), lazy: "lazy ".repeat(500), css: "body{margin:0}".repeat(20), lazyCss: ".x{}".repeat(50) };
    const bundle = {
      "index.js": chunk("index.js", codes.entry, { isEntry: true, imports: ["shared.js"], dynamicImports: ["lazy.js"], viteMetadata: { importedCss: new Set(["index.css"]) } }),
      "shared.js": chunk("shared.js", codes.shared),
      "lazy.js": chunk("lazy.js", codes.lazy, { imports: ["shared.js"], viteMetadata: { importedCss: new Set(["lazy.css"]) } }),
      "index.css": { type: "asset", fileName: "index.css", source: codes.css },
      "lazy.css": { type: "asset", fileName: "lazy.css", source: codes.lazyCss },
    };
    const sizes = measureBundle(bundle);
    expect(sizes.initialFiles).toEqual(["index.css", "index.js", "shared.js"]);
    expect(sizes.initial).toBe(gz(codes.entry) + gz(codes.shared) + gz(codes.css));
    expect(sizes.lazy).toEqual([{ file: "lazy.js", size: gz(codes.lazy) + gz(codes.lazyCss) }]);
  });
});
