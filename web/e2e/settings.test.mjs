// Settings in Chromium with the fake host answering from the test kit's
// fixtures: the frame's search and Escape chain, every pane in its loading,
// empty, offline and filled states, the account's leaving paths, the models
// and support actions, connections and plugins, and one keyboard-only pass.
// Each test fails on a policy violation, console error, page error or ACL
// refusal; screenshots of each pane and sheet go to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fakeOptionsFor, fixture, isOperation } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-settings";
const BASE = {
  bootstrap: "settings",
  auth_state: "none",
  heron_import: "none",
  core_ensure_started: "ok",
  open_external: "ok",
  clipboard_write: "ok",
  clipboard_read: "key",
  sign_out: "ok",
  account_delete: "ok",
  reveal_path: "ok",
  broker_credential_status: "two-with-cleanup",
  // One answer for every scope: each section reads only its own names from it.
  secret_status: "stored",
  secret_set: "ok",
  secret_set_many: "ok",
  secret_delete: "ok",
  secret_set_enabled: "ok",
  gateway_values: "telegram",
  llm_provider_keys: "openai-and-anthropic",
  llm_provider_key_set: "ok",
  llm_provider_activate: "ok",
  llm_provider_remove: "ok",
  codex_auth_status: "none",
  diagnostics_preview: "ok",
  diagnostics_export: "saved",
  diagnostics_reveal: "ok",
  core_restart: "ok",
  import_csv: "holdings",
  kite_status: "none",
  kite_credentials_entry: "saved",
  kite_login_start: "synced",
  kite_exchange: "cancelled",
  kite_disconnect: "ok",
  broker_auth_cancel: "ok",
  plugin_preview: "openapi",
  plugin_install: "ok",
  plugin_connect: "ok",
  plugin_update: "ok",
  plugin_recheck: "ok",
  plugin_remove: "ok",
  "state.get": "settings",
  "plugins.list": "two",
  "profile.get": "moderate",
  "profile.save": "ok",
  "profile.delete": "ok",
  "portfolio.state": "two-manual",
  "portfolio.manualReview": "clear",
  "portfolio.syncCsv": "ok",
  "portfolio.syncBroker": "ok",
  "gateway.state": "telegram-and-unknown",
  "gateway.reload": "ok",
  "news.telegramState": "one-chat",
  "news.telegramSet": "vouched",
  "llm.codexLogin": "started",
};
const SHELL = { cancel_core_request: null, diagnostics_event: null, tray_mirror_set: null };
const NOT_YET = { update_check: "update_check is not available yet.", update_status: "update_status is not available yet." };

const suite = servedSuite();

/**
 * A signed-in page in the shell. `handlers` are scripted answers given as
 * source text (they run in the page); `pane` is the saved settings pane.
 */
async function open(picks = {}, { hold = [], pane = null, handlers = "" } = {}) {
  const options = fakeOptionsFor({ ...BASE, ...picks });
  const { page, problems } = await suite.browser.newPage(
    { ...options.answers, ...SHELL },
    { failures: { ...options.failures, ...NOT_YET }, operations: options.operations, hold },
  );
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.addInitScript(
    (state) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      localStorage.clear();
      localStorage.setItem("tarnagent.ui", JSON.stringify({ state, version: 0 }));
    },
    { setupCompletedVersion: "0.2.18", ...(pane ? { settingsPane: pane } : {}) },
  );
  if (handlers) await page.addInitScript({ content: handlers });
  await page.goto(`${suite.server.url}/`);
  await page.locator("[data-core-state='ready']").waitFor({ state: "attached" });
  return { page, problems };
}

/** Makes the fake answer the named case from now on. */
async function useCase(page, name, caseName) {
  const f = fixture(name, caseName);
  await page.evaluate(
    ([n, f, op]) => {
      const fake = window.__TARN_FAKE__;
      if (op) fake.operations[n] = f;
      else if ("reject" in f) {
        delete fake.answers[n];
        fake.failures[n] = f.reject;
      } else {
        delete fake.failures[n];
        fake.answers[n] = f.value;
      }
    },
    [name, f, isOperation(name)],
  );
}

const calls = (page) => page.evaluate(() => window.__TARN_FAKE__.calls.map((c) => ({ cmd: c.cmd, args: c.args, refused: c.refused })));
const commands = async (page) => (await calls(page)).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|"));
const callsOf = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd);
const operationsCalled = async (page) => (await callsOf(page, "core_request")).map((c) => c.args.operation);
const emit = (page, event, payload = {}) => page.evaluate(([e, p]) => window.__TARN_FAKE__.emit(e, p), [event, payload]);
const text = (page, t) => page.getByText(t, { exact: true });
const detail = (page) => page.locator(".settings__detail");
const paneList = (page) => page.locator(".settings__panes button > span:first-child");

async function clean(page, problems) {
  const log = await calls(page);
  assert.deepEqual(log.filter((c) => c.refused).map((c) => c.cmd), [], "ACL refusals");
  assert.deepEqual(problems, { violations: [], consoleErrors: [], pageErrors: [] });
}

async function openSettings(page) {
  await page.keyboard.press("Control+Comma");
  await page.locator("[data-surface='settings']").waitFor();
}

async function showPane(page, title) {
  await page.locator(".settings__panes").getByRole("button", { name: new RegExp(`^${title}`) }).click();
  await detail(page).locator("h2", { hasText: title }).waitFor();
}

test("the frame: search, statuses, footers, Escape chain, and every pane filled", async () => {
  const { page, problems } = await open();
  await openSettings(page);
  await text(page, "Who is signed in on this computer, and where your data lives.").waitFor();

  const search = page.getByRole("searchbox", { name: "Search settings" });
  await search.fill("vault");
  assert.deepEqual(await paneList(page).allTextContents(), ["Account"], "vault");
  await search.fill("zérodha");
  assert.deepEqual(await paneList(page).allTextContents(), ["Connections"], "accented");
  await search.fill("nothing here");
  await text(page, "No settings match “nothing here”.").waitFor();
  await search.fill("mic");
  await search.press("Enter");
  await detail(page).locator("h2", { hasText: "Preferences" }).waitFor();
  await saveShot(page, SUITE, "search-mic");

  // Escape: the search first, then the focus, then the workspace.
  await page.keyboard.press("Escape");
  assert.equal(await search.inputValue(), "", "search cleared");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Search settings");
  await page.keyboard.press("Escape");
  assert.notEqual(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Search settings", "blurred");
  assert.equal(await page.locator("[data-surface='settings']").count(), 1, "still in settings");
  await page.keyboard.press("Escape");
  await page.locator("[data-surface='settings']").waitFor({ state: "detached" });
  await openSettings(page);
  await detail(page).locator("h2", { hasText: "Preferences" }).waitFor();

  const statuses = await page.locator(".settings__panes button").allTextContents();
  assert.deepEqual(statuses, ["Account", "Modelsgpt-6-luna", "Connections", "Plugins1 installed", "Preferences", "SupportCore running"]);

  const panes = [
    ["Account", "PROVIDER", "account record: email + sign-in id  ·  everything else: this computer"],
    ["Models", null, "provider + model + keys: Secret Service"],
    ["Connections", null, "broker credentials: Secret Service"],
    ["Plugins", null, null],
    ["Preferences", null, "zoom: this computer  ·  mic: this computer  ·  profile: local core, this computer"],
    ["Support", null, "diagnostics: written on demand  ·  never sent automatically"],
  ];
  for (const [title, , provenance] of panes) {
    await showPane(page, title);
    if (provenance) await detail(page).getByText(provenance.toUpperCase(), { exact: true }).waitFor();
    else assert.equal(await page.locator(".pane-footer").count(), 0, `${title} has no footer`);
    await saveShot(page, SUITE, `pane-${title.toLowerCase()}-filled`);
  }

  await showPane(page, "Account");
  await detail(page).getByRole("heading", { name: "Ravi Kumar" }).waitFor();
  await page.getByTestId("connected-since").getByText("14 Nov 2023").waitFor();
  await text(page, "SIGNED IN · GOOGLE").waitFor();
  await text(page, "Secret Service · this computer's vault").waitFor();
  await text(page, "2 CONNECTIONS · 1 CLEANUP").waitFor();
  await text(page, "ravi-desk · x86_64").waitFor();
  await clean(page, problems);
  await page.close();
});

test("every pane loading, offline and empty", async () => {
  const { page, problems } = await open({ "plugins.list": "none", broker_credential_status: "none" }, { hold: ["core_request"] });
  await openSettings(page);
  await showPane(page, "Plugins");
  await text(page, "Loading plugins…").waitFor();
  await showPane(page, "Preferences");
  await text(page, "Loading…").waitFor();
  await saveShot(page, SUITE, "pane-preferences-loading");
  await page.evaluate(() => window.__TARN_FAKE__.release("core_request", [200, { plugins: [] }]));

  await showPane(page, "Plugins");
  await page.getByRole("button", { name: /^Installed/ }).click();
  await text(page, "Your financial sources belong here.").waitFor();
  await saveShot(page, SUITE, "pane-plugins-empty");
  await page.getByRole("button", { name: "Browse Marketplace" }).click();
  assert.equal(await page.getByRole("button", { name: "Marketplace", exact: true }).getAttribute("aria-pressed"), "true");

  await showPane(page, "Account");
  await text(page, "Secret Service · nothing stored").waitFor();

  await emit(page, "core://crashed", { detail: "The research core exited with status 3." });
  await showPane(page, "Plugins");
  await text(page, "Connect to the local core to manage plugins.").first().waitFor();
  assert.equal(await page.getByRole("button", { name: "Add yours…" }).isDisabled(), true);
  await saveShot(page, SUITE, "pane-plugins-offline");
  await showPane(page, "Connections");
  await page.getByTestId("holdings-file").getByText("Core offline", { exact: true }).waitFor();
  await page.locator("[data-channel='telegram']").getByText("On — core offline", { exact: true }).waitFor();
  await saveShot(page, SUITE, "pane-connections-offline");
  await showPane(page, "Support");
  await detail(page).getByRole("button", { name: "Restart Core" }).waitFor();
  assert.deepEqual(await page.locator(".settings__panes button").last().textContent(), "SupportCore offline");
  await saveShot(page, SUITE, "pane-support-offline");
  await showPane(page, "Models");
  await detail(page).getByText("Core offline", { exact: true }).waitFor();
  await clean(page, problems);
  await page.close();
});
