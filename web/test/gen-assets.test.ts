import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import crypto from "node:crypto";
import { afterEach, describe, expect, it } from "vitest";
import { contentType, resolvePath, servedPolicy } from "../scripts/assets-lib.mjs";
import { generate } from "../scripts/gen-assets.mjs";

const temps: string[] = [];
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarn-gen-assets-"));
  temps.push(dir);
  return dir;
}
afterEach(() => {
  for (const dir of temps.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

function dist(files: Record<string, string>) {
  const dir = tempDir();
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  return dir;
}

const sha = (text: string) => `'sha256-${crypto.createHash("sha256").update(text).digest("base64")}'`;
const PAGE = '<!doctype html><html><head><script type="module" crossorigin src="/assets/a.js"></script></head></html>';

describe("gen-assets", () => {
  it("emits every file as brotli with its size, script hashes in key order, and page hashes", () => {
    const source = dist({
      "index.html": PAGE,
      "assets/b.js": "export const b = 2;",
      "assets/a.js": "export const a = 1;",
      "other.html": "<script>1</script><script src=/x.js></script><SCRIPT type=x>two</SCRIPT >",
      "logo.png": "\x89PNG",
    });
    const out = tempDir();
    const table = generate({ dist: source, out, name: "probe" });
    expect(table.entries.map((e: { key: string }) => e.key)).toEqual([
      "/assets/a.js", "/assets/b.js", "/index.html", "/logo.png", "/other.html",
    ]);
    expect(table.scriptHashes).toEqual([sha("export const a = 1;"), sha("export const b = 2;")]);
    expect(table.pages).toEqual([
      { key: "/index.html", hashes: [] },
      { key: "/other.html", hashes: [sha("1"), sha("two")] },
    ]);
    const cpp = fs.readFileSync(path.join(out, "probe.cpp"), "utf8");
    table.entries.forEach((e: { key: string; bytes: Buffer }, i: number) => {
      const blob = fs.readFileSync(path.join(out, "probe.blobs", `${i}.br`));
      expect(zlib.brotliDecompressSync(blob).equals(e.bytes)).toBe(true);
      expect(cpp).toContain(`{"${e.key}", {tarn_assets_probe_${i}, ${blob.length}}, ${e.bytes.length}},`);
    });
    expect(fs.readFileSync(path.join(out, "probe.hpp"), "utf8")).toContain("const AssetTable& probe();");
  });

  it("fails when index.html gains an inline script", () => {
    const source = dist({ "index.html": "<html><script>alert(1)</script></html>" });
    expect(() => generate({ dist: source, out: tempDir(), name: "probe" })).toThrow(/index\.html has an inline script/);
  });

  it("fails without index.html", () => {
    expect(() => generate({ dist: dist({ "a.js": "1" }), out: tempDir(), name: "probe" })).toThrow(/no index\.html/);
  });

  it("drops blobs of files that are gone and leaves unchanged blobs untouched", () => {
    const out = tempDir();
    generate({ dist: dist({ "index.html": PAGE, "a.txt": "a", "b.txt": "b" }), out, name: "probe" });
    const first = fs.statSync(path.join(out, "probe.blobs", "0.br")).mtimeMs;
    generate({ dist: dist({ "index.html": PAGE, "a.txt": "a" }), out, name: "probe" });
    expect(fs.readdirSync(path.join(out, "probe.blobs")).sort()).toEqual(["0.br", "1.br"]);
    expect(fs.statSync(path.join(out, "probe.blobs", "0.br")).mtimeMs).toBe(first);
  });
});

describe("serving rules shared with the host", () => {
  it("falls back to .html, then /index.html, then the page", () => {
    const keys = new Set(["/index.html", "/foo.html", "/dir/index.html", "/a.js"]);
    const has = (k: string) => keys.has(k);
    expect(resolvePath(has, "/")).toBe("/index.html");
    expect(resolvePath(has, "/a.js")).toBe("/a.js");
    expect(resolvePath(has, "/foo")).toBe("/foo.html");
    expect(resolvePath(has, "/dir")).toBe("/dir/index.html");
    expect(resolvePath(has, "/missing")).toBe("/index.html");
  });

  it("adds hashes to script-src only", () => {
    expect(servedPolicy("default-src 'none'; script-src 'self'; style-src 'self'", ["'sha256-x'"])).toBe(
      "default-src 'none'; script-src 'self' 'sha256-x'; style-src 'self'",
    );
    expect(() => servedPolicy("default-src 'none'", ["'sha256-x'"])).toThrow();
  });

  it("serves scripts as text/javascript", () => {
    expect(contentType("/assets/index-1.js")).toBe("text/javascript; charset=utf-8");
    expect(contentType("/assets/x.ttf")).toBe("font/ttf");
    expect(contentType("/noext")).toBe("application/octet-stream");
  });
});
