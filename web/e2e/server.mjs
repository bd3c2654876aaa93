// A small static server for browser tests: serves a built interface the way
// the host's app scheme does, with the same policy header (the host policy
// plus every script hash, and a page's own inline-script hashes) and the same
// fallback order for paths that name no file.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { contentType, inlineScripts, isPage, isScript, listAssets, resolvePath, scriptHash, servedPolicy } from "../scripts/assets-lib.mjs";
import { loadContracts } from "../scripts/gen-contracts.mjs";

export function loadSite(dist) {
  const files = new Map(listAssets(dist).map(({ key, file }) => [key, fs.readFileSync(file)]));
  const scriptHashes = [...files].filter(([key]) => isScript(key)).map(([, bytes]) => scriptHash(bytes));
  const { policy } = loadContracts();
  const policyFor = (key) => {
    const own = isPage(key) ? inlineScripts(files.get(key).toString("utf8")).map((s) => scriptHash(Buffer.from(s))) : [];
    return servedPolicy(policy.csp, [...scriptHashes, ...own]);
  };
  return { files, scriptHashes, policyFor };
}

// Answers { url, close(), site } once listening on a free loopback port.
export async function startServer(dist) {
  if (!fs.existsSync(path.join(dist, "index.html"))) throw new Error(`${dist} holds no built interface`);
  const site = loadSite(dist);
  const server = http.createServer((req, res) => {
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405).end();
      return;
    }
    const requestPath = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    const key = resolvePath((k) => site.files.has(k), requestPath);
    const body = site.files.get(key);
    res.writeHead(200, {
      "Content-Type": contentType(key),
      "Content-Length": body.length,
      "Content-Security-Policy": site.policyFor(key),
      "Cache-Control": "no-store",
    });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    site,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
