// The interface shell in Chromium with the fake host: every phase, zoom and
// its saved form, core events, the status chip, the update notice, the tray
// page and the keyboard. Each test fails on a policy violation, console error,
// page error or ACL refusal it did not provoke; screenshots of the main states
// go to the suite's shots folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { servedSuite } from "./browser.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-shell";

const ACCOUNT = { email: "investor@example.com", provider: "google", connected_since: "1700000000" };
const bootstrap = (extra = {}) => ({
  app: { version: "0.2.18", build: 42 },
  account: ACCOUNT,
  auth_config: { apple: false },
  platform: { linux_install: { mode: "deb" } },
  ...extra,
});
const NOT_YET = (cmd) => `${cmd} is not available yet.`;
const MAIN = {
  bootstrap: bootstrap(),
  core_ensure_started: null,
  core_restart: null,
  cancel_core_request: null,
  diagnostics_event: null,
  tray_mirror_set: null,
  core_request: [200, { uptime_s: 3720, version: "core 1.4.0" }],
};
const MAIN_FAILURES = { update_check: NOT_YET("update_check"), update_status: NOT_YET("update_status") };
const NEVER_FROM_MAIN = ["menu_state_set", "tray_popover_fit", "quit_app", "show_main", "tray_mirror_get"];

const suite = servedSuite();

async function open({ answers = MAIN, failures = MAIN_FAILURES, hold = [], setupDone = true, hash = "" } = {}) {
  const { page, problems } = await suite.browser.newPage(answers, { failures, hold });
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 1320, height: 840 });
  // The browser profile is shared by the suite: each page starts from its own
  // saved state, seeded once per tab.
  await page.addInitScript((done) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.clear();
    if (done) localStorage.setItem("tarnagent.ui", JSON.stringify({ state: { setupCompletedVersion: "0.2.18" }, version: 0 }));
  }, setupDone);
  await page.goto(`${suite.server.url}/${hash}`);
  return { page, problems };
}

const calls = (page) => page.evaluate(() => window.__TARN_FAKE__.calls.map((c) => ({ cmd: c.cmd, args: c.args, refused: c.refused })));
const emit = (page, event, payload = {}) => page.evaluate(([e, p]) => window.__TARN_FAKE__.emit(e, p), [event, payload]);
const coreState = (page) => page.locator("[data-core-state]").getAttribute("data-core-state");

async function clean(page, problems, { mainPage = true } = {}) {
  const log = await calls(page);
  assert.deepEqual(log.filter((c) => c.refused).map((c) => c.cmd), [], "ACL refusals");
  if (mainPage) assert.deepEqual(log.filter((c) => NEVER_FROM_MAIN.includes(c.cmd)).map((c) => c.cmd), []);
  assert.deepEqual(problems, { violations: [], consoleErrors: [], pageErrors: [] });
}

// Presses Tab (or Shift+Tab) until the focused element's name starts with
// `name`; fails after 40 presses.
async function tabTo(page, name, key = "Tab") {
  for (let i = 0; i <= 40; i++) {
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      return el && el !== document.body ? (el.getAttribute("aria-label") || el.textContent || "").trim() : "";
    });
    if (focused.startsWith(name)) return;
    await page.keyboard.press(key);
  }
  assert.fail(`${key} never reached ${JSON.stringify(name)}`);
}

test("each phase is reached, with the launch and the failed start drawn", async () => {
  const launching = await open({ hold: ["bootstrap"] });
  await launching.page.getByText("Opening Tarn Agent…", { exact: true }).waitFor();
  await saveShot(launching.page, SUITE, "launching");
  await launching.page.evaluate((b) => window.__TARN_FAKE__.release("bootstrap", b), bootstrap());
  await launching.page.locator("[data-core-state='ready']").waitFor({ state: "attached" });
  await clean(launching.page, launching.problems);
  await launching.page.close();

  const rows = [
    ["unpacked", { ...MAIN, bootstrap: bootstrap({ platform: { linux_install: { mode: "editable" } } }) }, "[data-phase='unpacked']"],
    ["sign-in", { ...MAIN, bootstrap: bootstrap({ account: null }) }, "[data-phase='sign-in']"],
    ["setup", MAIN, "[data-phase='setup']", false, ["core_request"]],
    ["shell", MAIN, "[data-core-state='ready']", true],
  ];
  for (const [name, answers, selector, setupDone, hold = []] of rows) {
    const { page, problems } = await open({ answers, setupDone: setupDone ?? true, hold });
    await page.locator(selector).waitFor({ state: "attached" });
    if (name === "setup") {
      // Setup looks for a model already connected under the launch view.
      await page.locator(selector).getByText("Opening Tarn Agent…", { exact: true }).waitFor();
      await saveShot(page, SUITE, "phase-setup-checking");
      await page.evaluate(() => window.__TARN_FAKE__.release("core_request", [200, {}]));
      await page.getByText("Connect a model", { exact: true }).waitFor();
    }
    if (name === "sign-in") await page.getByText("v0.2.18").waitFor();
    if (name === "unpacked") assert.equal(await page.getByTestId("update-notice").count(), 0, name);
    await saveShot(page, SUITE, `phase-${name}`);
    await clean(page, problems);
    await page.close();
  }

  const failed = await open({ failures: { ...MAIN_FAILURES, bootstrap: "The host could not read its settings." } });
  await failed.page.getByText("Host startup failed: The host could not read its settings.").waitFor();
  await failed.page.getByText("v…").waitFor();
  await saveShot(failed.page, SUITE, "sign-in-host-startup-failed");
  await clean(failed.page, failed.problems);
  await failed.page.close();
});

test("the shell: zoom saved, core events, the banner's restart, the chip's popover and Support", async () => {
  const { page, problems } = await open();
  await page.clock.install();
  await page.locator("[data-core-state='ready']").waitFor({ state: "attached" });

  await page.keyboard.press("Control+Equal");
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--zoom")), "1.1");
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("tarnagent.ui")));
  assert.equal(saved.version, 0);
  assert.equal(saved.state.zoom, 1.1);
  await page.keyboard.press("Control+0");

  await emit(page, "core://degraded", { detail: "The news feed is slow to answer." });
  await page.getByText("Something failed").waitFor();
  await emit(page, "core://crashed", { detail: "The research core exited with status 3." });
  await page.getByText("The research core exited with status 3.").waitFor();
  assert.equal(await coreState(page), "crashed");
  await page.getByRole("button", { name: /Engine offline/ }).waitFor();
  await saveShot(page, SUITE, "shell-banner-and-error-line");

  await page.getByRole("button", { name: "Restart core" }).click();
  assert.equal(await coreState(page), "starting");
  await emit(page, "core://starting");
  await emit(page, "core://ready");
  assert.equal(await coreState(page), "hydrating");
  await emit(page, "core://hydrated");
  assert.equal(await coreState(page), "ready");
  assert.equal(await page.getByRole("button", { name: "Restart core" }).count(), 0);
  // With motion allowed the line slides out the way it slid in, then goes;
  // the page's clock holds it there until the slide's time has passed.
  await page.emulateMedia({ reducedMotion: "no-preference" });
  const line = page.locator(".error-line");
  assert.equal(await line.evaluate((el) => getComputedStyle(el).animationName), "slide-in");
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.getByRole("button", { name: "Dismiss" }).click();
  assert.equal(await line.evaluate((el) => getComputedStyle(el).animationName), "slide-out");
  assert.equal(await page.getByRole("alert").filter({ hasText: "Something failed" }).count(), 0, "no longer an alert");
  await page.clock.runFor(200);
  await line.waitFor({ state: "detached" });
  await page.clock.resume();
  await page.emulateMedia({ reducedMotion: "reduce" });

  await page.getByRole("button", { name: /Ready/ }).click();
  const popover = page.getByRole("dialog", { name: "Tarn status" });
  await popover.getByText("Running · up 1h").waitFor();
  await popover.getByText("core 1.4.0").waitFor();
  await popover.getByText("Asleep · Ctrl+Shift+V").waitFor();
  await saveShot(page, SUITE, "chip-popover");
  await popover.getByRole("button", { name: "Support" }).click();
  await page.locator("[data-surface='settings']").waitFor({ state: "attached" });
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tarnagent.ui")).state);
  assert.deepEqual([stored.selection, stored.settingsPane], ["settings", "support"]);

  // The tray mirror is published 2 s after the last change.
  await page.clock.runFor(2500);
  const log = await calls(page);
  const mirrors = log.filter((c) => c.cmd === "tray_mirror_set");
  assert.ok(mirrors.length >= 1, "tray_mirror_set was sent");
  assert.deepEqual(
    { conn: mirrors.at(-1).args.snapshot.conn, signed_in: mirrors.at(-1).args.snapshot.signed_in },
    { conn: "connected", signed_in: true },
  );
  assert.ok(log.some((c) => c.cmd === "diagnostics_event" && c.args.event === "settings.support"));
  await clean(page, problems);
  await page.close();
});

test("the update notice: available, downloading with its progress, failed with Try Again", async () => {
  const downloading = { revision: 3, phase: "downloading", offerId: "o1", version: "0.3.0", currentVersion: "0.2.18", downloaded: 3_000_000, total: 8_000_000 };
  const { page, problems } = await open({ answers: { ...MAIN, update_install: downloading } });
  await page.locator("[data-core-state='ready']").waitFor({ state: "attached" });
  await emit(page, "update://state", { revision: 2, phase: "available", offerId: "o1", version: "0.3.0", currentVersion: "0.2.18" });
  await page.getByText("Tarnagent 0.3.0 is available").waitFor();
  await page.getByText("You have 0.2.18. Update downloads the new version, then restarts Tarnagent.").waitFor();
  await saveShot(page, SUITE, "notice-available");

  await page.getByRole("button", { name: "Update", exact: true }).click();
  await page.getByText("Downloading your update").waitFor();
  const bar = page.getByRole("progressbar", { name: "Update download" });
  assert.equal(await bar.getAttribute("value"), "38");
  await page.getByRole("button", { name: "Cancel update" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Dismiss update notice" }).count(), 0);
  await saveShot(page, SUITE, "notice-downloading");

  await emit(page, "update://state", { revision: 4, phase: "failed", currentVersion: "0.2.18", detail: "The download was interrupted." });
  await page.getByText("The update couldn’t finish").waitFor();
  await page.getByText("The download was interrupted.").waitFor();
  await saveShot(page, SUITE, "notice-failed");
  await page.getByRole("button", { name: "Try Again" }).click();
  await page.getByText("The update service could not be reached.").waitFor();
  const log = await calls(page);
  // The notice asks for the state when first drawn; the launch checks once.
  assert.deepEqual(log.filter((c) => c.cmd.startsWith("update_")).map((c) => [c.cmd, c.args]), [
    ["update_status", {}],
    ["update_check", { userInitiated: false }],
    ["update_install", { offerId: "o1" }],
    ["update_check", { userInitiated: true }],
  ]);
  await clean(page, problems);
  await page.close();
});

test("the tray page draws the mirror, then follows it", async () => {
  const loaded = {
    conn: "connected", signed_in: true, loaded: true,
    day_moves: [{ currency: "INR", pct: 1.234, valued: 250000 }, { currency: "USD", pct: -0.5, valued: 1200 }],
    research: { subject: "INFY", step: 3 },
    markets: [
      { label: "NIFTY 50", pct: 0.42, price: 22100, prev_close: 22000, sparkline: [22000, 22050, 21990, 22100] },
      { label: "SENSEX", pct: -0.1, price: 72000, prev_close: 72080, sparkline: [72080, 72010, 72000] },
    ],
  };
  const { page, problems } = await open({ answers: { tray_mirror_get: loaded, core_restart: null }, hash: "#tray", setupDone: false });
  await page.getByText("DAY MOVE").waitFor();
  await page.getByText("Researching INFY — step 3 of 10").waitFor();
  await page.getByText("+1.23%").waitFor();
  await page.getByText("From the Portfolio surface's quote batch — open the window for the full tape.").waitFor();
  await saveShot(page, SUITE, "tray-loaded");

  await emit(page, "tray://mirror", { ...loaded, conn: "disconnected", loaded: false });
  await page.getByText("core offline").waitFor();
  await page.getByRole("button", { name: "Restart Core" }).waitFor();
  await saveShot(page, SUITE, "tray-offline");

  await emit(page, "tray://mirror", { ...loaded, conn: "exhausted", loaded: false });
  await page.getByText("core needs a restart").waitFor();
  await saveShot(page, SUITE, "tray-exhausted");
  await page.getByRole("button", { name: "Restart Core" }).click();
  await emit(page, "tray://mirror", { ...loaded, conn: "exhausted", signed_in: false, loaded: false });
  await page.getByText("core needs a restart").waitFor();
  assert.equal(await page.getByRole("button", { name: "Restart Core" }).count(), 0);
  const log = await calls(page);
  assert.deepEqual(log.filter((c) => !c.cmd.startsWith("plugin:")).map((c) => c.cmd), ["tray_mirror_get", "core_restart"]);
  await clean(page, problems, { mainPage: false });
  await page.close();

  const empty = await open({ answers: { tray_mirror_get: null }, hash: "#tray", setupDone: false });
  await empty.page.getByText("core offline").waitFor();
  assert.equal(await empty.page.getByRole("button", { name: "Restart Core" }).count(), 0);
  await clean(empty.page, empty.problems, { mainPage: false });
  await empty.page.close();
});

test("by keyboard alone: toolbar, banner, error line, chip, popover and notice", async () => {
  const { page, problems } = await open({ answers: { ...MAIN, update_cancel: { revision: 9, phase: "cancelled", currentVersion: "0.2.18" } } });
  await page.locator("[data-core-state='ready']").waitFor({ state: "attached" });

  await tabTo(page, "Portfolio");
  await page.keyboard.press("Space");
  assert.equal(await page.getByRole("button", { name: "Portfolio" }).getAttribute("aria-pressed"), "true");
  await tabTo(page, "Hide the holding pane", "Shift+Tab");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Show the holding pane" }).waitFor();

  await tabTo(page, "Ready");
  await page.keyboard.press("Enter");
  await tabTo(page, "Wake Tarn");
  await page.keyboard.press("Space");
  await page.getByRole("dialog", { name: "Tarn status" }).getByText("Awake").waitFor();
  await tabTo(page, "Sleep");
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Tarn status" }).getByText("Asleep · Ctrl+Shift+V").waitFor();

  await emit(page, "core://degraded", { detail: "Slow." });
  await emit(page, "core://crashed", { detail: "Gone." });
  await tabTo(page, "Restart core", "Shift+Tab");
  assert.equal(await page.getByRole("dialog", { name: "Tarn status" }).count(), 0, "the popover closed when the focus left it");
  await page.keyboard.press("Enter");
  assert.equal(await coreState(page), "starting");
  await tabTo(page, "Dismiss");
  await page.keyboard.press("Space");
  assert.equal(await page.getByText("Something failed").count(), 0);

  await emit(page, "update://state", { revision: 5, phase: "downloading", offerId: "o9", currentVersion: "0.2.18", downloaded: 1, total: null });
  await tabTo(page, "Cancel update");
  await page.keyboard.press("Enter");
  await page.getByTestId("update-notice").waitFor({ state: "detached" });
  await emit(page, "update://state", { revision: 10, phase: "available", offerId: "o10", version: "0.3.1", currentVersion: "0.2.18" });
  await tabTo(page, "Dismiss update notice");
  await page.keyboard.press("Space");
  await page.getByTestId("update-notice").waitFor({ state: "detached" });

  // Enter on the chip opens the popover with the focus in it, Escape closes it
  // and gives the focus back, Enter again opens it.
  await tabTo(page, "Starting the engine…", "Shift+Tab");
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Tarn status" }).getByText("Starting…").waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Tarn status" }).waitFor({ state: "detached" });
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Tarn status" }).getByText("Starting…").waitFor();
  await tabTo(page, "Support");
  await page.keyboard.press("Enter");
  await page.locator("[data-surface='settings']").waitFor({ state: "attached" });
  const log = await calls(page);
  assert.ok(log.some((c) => c.cmd === "core_restart"));
  assert.ok(log.some((c) => c.cmd === "update_cancel" && c.args.offerId === "o9"));
  await clean(page, problems);
  await page.close();
});

test("a menu left open on chat takes no Escape on news; the chip's popover closes before the shell goes back", async () => {
  const { page, problems } = await open();
  await page.locator("[data-core-state='ready']").waitFor({ state: "attached" });
  const accountButton = page.locator("button.account-footer__who");
  const menus = page.locator("[role='menu']");
  const onNews = () => page.getByRole("button", { name: "Back" }).isVisible();
  const onChat = async () => (await page.locator("[data-surface='chat']").isVisible()) && (await page.evaluate(() => JSON.parse(localStorage.getItem("tarnagent.ui")).state.selection)) === "chat";
  const ways = [
    ["Ctrl+5", () => page.keyboard.press("Control+5")],
    ["a click on News", () => page.getByRole("button", { name: "News", exact: true }).click()],
  ];
  for (const [way, toNews] of ways) {
    await accountButton.click();
    await page.getByRole("menu", { name: "Account menu" }).waitFor();
    await toNews();
    await page.getByRole("button", { name: "Back" }).waitFor();
    assert.equal(await menus.count(), 0, `${way}: the menu closed with its tab`);
    await saveShot(page, SUITE, `news-after-menu-${way === "Ctrl+5" ? "key" : "click"}`);
    await page.keyboard.press("Escape");
    await page.locator("[data-surface='chat']").waitFor();
    assert.equal(await onChat(), true, `${way}: Escape went back to the workspace`);
  }

  // On news, the chip's popover takes the first Escape and gives the focus back to the chip.
  await page.keyboard.press("Control+5");
  const chip = page.getByRole("button", { name: /Ready/ });
  await chip.click();
  const popover = page.getByRole("dialog", { name: "Tarn status" });
  await popover.getByRole("button", { name: "Support" }).focus();
  await page.keyboard.press("Escape");
  await popover.waitFor({ state: "detached" });
  assert.equal(await onNews(), true, "the first Escape closed the popover only");
  assert.equal(await chip.evaluate((el) => el === document.activeElement), true, "the focus is back on the chip");
  await page.keyboard.press("Escape");
  await page.locator("[data-surface='chat']").waitFor();
  assert.equal(await onChat(), true, "the second Escape went back");
  await clean(page, problems);
  await page.close();
});

// Where the page's one tip lies against the window and against its control
// (whose own text stays readable beside the tip), in the page.
function tipAgainst(selector) {
  const tip = document.getElementById("page-tip");
  if (!tip || tip.hidden) return ["no tip drawn"];
  const t = tip.getBoundingClientRect();
  const c = document.querySelector(selector).getBoundingClientRect();
  const box = (r) => `${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)}`;
  const out = [];
  if (t.left < 0 || t.top < 0 || t.right > innerWidth || t.bottom > innerHeight) out.push(`the tip ${box(t)} runs off the window ${innerWidth}×${innerHeight}`);
  if (t.left < c.right && t.right > c.left && t.top < c.bottom && t.bottom > c.top) out.push(`the tip ${box(t)} lies over its control ${box(c)}`);
  return out;
}

test("a tip shown while the interface zooms stays inside the window and off its control", async () => {
  const { page, problems } = await open();
  await page.setViewportSize({ width: 1040, height: 680 });
  await page.locator("[data-core-state='ready']").waitFor({ state: "attached" });
  const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  // Each row: a control the pointer rests on, the key pressed, and the zoom
  // each press reaches. Voice's button sits at the window's right edge with a
  // tip as wide as a tip may be; the account button at the window's foot has
  // its tip above it.
  const rows = [
    { name: "voice", selector: "button.toolbar__voice", key: "Control+Equal", to: ["1.1", "1.2", "1.3", "1.4", "1.5"] },
    { name: "voice", selector: "button.toolbar__voice", key: "Control+Minus", to: ["1.4", "1.3", "1.2", "1.1", "1", "0.9", "0.8"] },
    { name: "account", selector: "button.account-footer__who", key: "Control+Equal", to: ["0.9", "1", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"] },
  ];
  // The keyboard brings the tip: it stays with its control while the page
  // moves under a resting pointer, whose place the engine sends again.
  await page.mouse.move(1, 1);
  for (const { name, selector, key, to } of rows) {
    await page.locator(selector).waitFor();
    for (let i = 0; i < 60 && !(await page.evaluate((sel) => document.activeElement?.matches(sel), selector)); i++) await page.keyboard.press("Tab");
    assert.equal(await page.evaluate((sel) => document.activeElement?.matches(sel), selector), true, `Tab reaches ${name}`);
    await page.getByRole("tooltip").waitFor();
    const start = await page.evaluate(() => document.documentElement.style.getPropertyValue("--zoom") || "1");
    assert.deepEqual(await page.evaluate(tipAgainst, selector), [], `${name} at zoom ${start}`);
    for (const level of to) {
      await page.keyboard.press(key);
      await page.waitForFunction((z) => document.documentElement.style.getPropertyValue("--zoom") === z, level);
      await frames();
      assert.deepEqual(await page.evaluate(tipAgainst, selector), [], `${name}: ${key} to zoom ${level}`);
    }
    await saveShot(page, SUITE, `tip-${name}-zoomed-${to.at(-1)}`);
  }
  await page.keyboard.press("Control+0");
  await clean(page, problems);
  await page.close();
});
