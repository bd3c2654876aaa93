// Debian's Chromium driven by playwright-core (never a downloaded browser),
// with a fresh profile, the fake host injected into every page, and a record
// of every policy violation, console error and page error.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { grantTable, loadContracts } from "../scripts/gen-contracts.mjs";
import { createFakeHost } from "../test-support/fakeHost.js";
import { startServer } from "./server.mjs";

export const CHROMIUM = process.env.TARN_CHROMIUM || "/usr/bin/chromium";

const FLAGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // Media devices for the microphone matching; no real device, no prompt.
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
];

export async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tarn-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false, // CI runs as root: --no-sandbox
    args: FLAGS,
  });
  const grants = grantTable(loadContracts()).map((g) => [g.key, g.windows]);
  return {
    context,
    // A page with the fake host; `answers` are its fixed command answers,
    // `fake` its other options (failures, hold).
    async newPage(answers = {}, fake = {}) {
      const page = await context.newPage();
      const problems = { violations: [], consoleErrors: [], pageErrors: [] };
      page.on("console", (message) => {
        if (message.type() === "error") problems.consoleErrors.push(message.text());
      });
      page.on("pageerror", (error) => problems.pageErrors.push(String(error)));
      await page.exposeFunction("__tarnViolation", (v) => problems.violations.push(v));
      await page.addInitScript({
        content: `
          document.addEventListener("securitypolicyviolation", (e) =>
            window.__tarnViolation({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample, policy: e.originalPolicy }));
          (${createFakeHost.toString()})(${JSON.stringify({ grants, answers, ...fake })}).install(window);
        `,
      });
      return { page, problems };
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// For one test file: the built interface ($TARN_WEB_DIST, else web/dist)
// served as the host serves it, and one browser; both are there from the
// file's first test and gone after its last.
export function servedSuite() {
  const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
  const dist = path.resolve(process.env.TARN_WEB_DIST || path.join(web, "dist"));
  const suite = { server: null, browser: null };
  before(async () => {
    suite.server = await startServer(dist);
    suite.browser = await launch();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}
