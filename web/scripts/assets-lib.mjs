// What the host and the browser-test server agree on about serving the built
// interface: which files are served, under which keys and content types, the
// fallback order for paths that name no file, and the served policy (the
// host's policy with the script hashes added to script-src). Node built-ins
// only. The host's C++ mirrors this; its tests pin the same behaviour.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

// Every file under dir as a key "/" + its path with forward slashes, sorted
// by key in byte order.
export function listAssets(dir) {
  const out = [];
  const walk = (folder, prefix) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      const key = `${prefix}/${entry.name}`;
      if (entry.isDirectory()) walk(full, key);
      else if (entry.isFile()) out.push({ key, file: full });
      else throw new Error(`${key}: only plain files can be served`);
    }
  };
  walk(dir, "");
  return out.sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));
}

export const isScript = (key) => key.endsWith(".js") || key.endsWith(".mjs");
export const isPage = (key) => key.endsWith(".html");

// "'sha256-" + Base64(SHA-256(bytes)) + "'": a policy source for the bytes.
export function scriptHash(bytes) {
  return `'sha256-${crypto.createHash("sha256").update(bytes).digest("base64")}'`;
}

// The bodies of a page's inline scripts (script elements without a src).
export function inlineScripts(html) {
  const bodies = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/(^|\s)src\s*=/i.test(m[1])) bodies.push(m[2]);
  }
  return bodies;
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".txt": "text/plain; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".ttf": "font/ttf",
  ".woff2": "font/woff2",
  ".wasm": "application/wasm",
};
export function contentType(key) {
  const dot = key.lastIndexOf(".");
  const ext = dot > key.lastIndexOf("/") ? key.slice(dot).toLowerCase() : "";
  return CONTENT_TYPES[ext] ?? "application/octet-stream";
}

// The key that answers a request path: the path itself, then path + ".html",
// then path + "/index.html", and otherwise the page "/index.html".
export function resolvePath(has, requestPath) {
  for (const candidate of [requestPath, `${requestPath}.html`, `${requestPath}/index.html`]) {
    if (has(candidate)) return candidate;
  }
  return "/index.html";
}

// The policy with extra sources appended to its script-src directive.
export function servedPolicy(policy, hashes) {
  if (hashes.length === 0) return policy;
  let found = false;
  const directives = policy.split("; ").map((d) => {
    if (d === "script-src" || d.startsWith("script-src ")) {
      found = true;
      return [d, ...hashes].join(" ");
    }
    return d;
  });
  if (!found) throw new Error("the policy has no script-src directive");
  return directives.join("; ");
}
