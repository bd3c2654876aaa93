// The test kit's recorded answers: fixtures/<command or operation>/<case>.json.
// A command case is {"value"} or {"reject": text}; an operation case is
// {"status", "data"} or {"error": {kind, detail, status}}. Node only (the
// browser test and Vitest read them; the page never does).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const FIXTURES_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures");

/**
 * Whether the name is a core operation (it holds a dot) rather than a host command.
 * @param {string} name
 */
export const isOperation = (name) => name.includes(".");

/**
 * One fixture, parsed. Throws when the file is missing.
 * @param {string} name
 * @param {string} caseName
 * @returns {any}
 */
export function fixture(name, caseName) {
  return JSON.parse(fs.readFileSync(path.join(FIXTURES_DIR, name, `${caseName}.json`), "utf8"));
}

/**
 * Every fixture as [name, case, parsed content].
 * @returns {[string, string, any][]}
 */
export function allFixtures() {
  /** @type {[string, string, any][]} */
  const out = [];
  for (const name of fs.readdirSync(FIXTURES_DIR).sort()) {
    for (const file of fs.readdirSync(path.join(FIXTURES_DIR, name)).sort()) {
      if (file.endsWith(".json")) out.push([name, file.slice(0, -5), fixture(name, file.slice(0, -5))]);
    }
  }
  return out;
}

/**
 * The fake host's options for a set of picks { name: case }: command answers
 * and rejections, and the operations' answers for the fake core.
 */
/**
 * @param {Record<string, string>} picks
 * @returns {{ answers: Record<string, unknown>, failures: Record<string, unknown>, operations: Record<string, unknown> }}
 */
export function fakeOptionsFor(picks) {
  /** @type {Record<string, unknown>} */
  const answers = {};
  /** @type {Record<string, unknown>} */
  const failures = {};
  /** @type {Record<string, unknown>} */
  const operations = {};
  for (const [name, caseName] of Object.entries(picks)) {
    const f = fixture(name, caseName);
    if (isOperation(name)) operations[name] = f;
    else if ("reject" in f) failures[name] = f.reject;
    else answers[name] = f.value;
  }
  return { answers, failures, operations };
}
