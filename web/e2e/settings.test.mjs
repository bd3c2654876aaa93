// Settings in Chromium with the fake host answering from the test kit's
// fixtures: the frame's search and Escape chain, every pane in its loading,
// empty, offline and filled states, the account's leaving paths, the models
// and support actions, connections and plugins, and one keyboard-only pass.
// Each test fails on a policy violation, console error, page error or ACL
// refusal; screenshots of each pane and sheet go to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fakeOptionsFor, fixture } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { calls, clean, commands, emit, text, useCase } from "./kit.mjs";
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

/**
 * Whether the notice can be read without scrolling: its middle is inside the
 * window and nothing (a scrolled-away pane) hides it there.
 */
const readable = (notice) =>
  notice.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const inside = y >= 0 && y <= window.innerHeight && x >= 0 && x <= window.innerWidth;
    const hit = inside ? document.elementFromPoint(x, y) : null;
    return inside && hit !== null && el.contains(hit);
  });

const callsOf = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd);
const operationsCalled = async (page) => (await callsOf(page, "core_request")).map((c) => c.args.operation);
const detail = (page) => page.locator(".settings__detail");
const paneList = (page) => page.locator(".settings__panes button > span:first-child");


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

  // Escape: text in the search is cleared, and the next Escape returns to the workspace.
  await search.fill("mic");
  await page.keyboard.press("Escape");
  assert.equal(await search.inputValue(), "", "search cleared");
  assert.equal(await page.locator("[data-surface='settings']").count(), 1, "still in settings");
  await page.keyboard.press("Escape");
  await page.locator("[data-surface='settings']").waitFor({ state: "detached" });
  await openSettings(page);
  await detail(page).locator("h2", { hasText: "Preferences" }).waitFor();
  // A field of a pane gives up the focus first.
  const input = detail(page).getByLabel("Input source");
  await input.focus();
  await page.keyboard.press("Escape");
  assert.equal(await input.evaluate((el) => el === document.activeElement), false, "blurred");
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
  const drawings = new Map();
  for (const title of ["Account", "Models", "Connections", "Plugins", "Preferences", "Support"]) {
    await showPane(page, title);
    await saveShot(page, SUITE, `pane-${title.toLowerCase()}-loading`);
    // Each pane's icon is a drawing of its own in the accent colour, not a filled square.
    const icon = await detail(page).locator(".pane-icon").evaluate((el) => {
      const svg = el.querySelector("svg");
      return {
        shapes: svg ? svg.querySelectorAll("path, circle, rect, line, polyline").length : 0,
        drawing: svg ? svg.innerHTML : "",
        stroke: svg ? getComputedStyle(svg).stroke : "",
        color: getComputedStyle(el).color,
      };
    });
    assert.ok(icon.shapes > 0, `${title}: the icon draws something`);
    assert.equal(icon.stroke, icon.color, `${title}: drawn in the icon's colour`);
    drawings.set(title, icon.drawing);
  }
  assert.equal(new Set(drawings.values()).size, 6, "six different drawings");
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
  await saveShot(page, SUITE, "pane-models-offline");
  await showPane(page, "Preferences");
  await detail(page).getByText("Core offline", { exact: true }).waitFor();
  await saveShot(page, SUITE, "pane-preferences-offline");
  await showPane(page, "Account");
  await saveShot(page, SUITE, "pane-account-offline");
  await clean(page, problems);
  await page.close();

  // Nothing set up: no model, no provider, no profile, no Kite session.
  const empty = await open(
    { "state.get": "no-model", llm_provider_keys: "none", secret_status: "nothing", "profile.get": "none" },
    { pane: "models" },
  );
  await openSettings(empty.page);
  await empty.page.getByTestId("running-model").getByText("No model connected", { exact: true }).waitFor();
  await text(empty.page, "No model connected — research will not run until one is.").waitFor();
  assert.equal(await empty.page.locator("[data-testid='connected-providers'] .settings-row").count(), 0);
  await saveShot(empty.page, SUITE, "pane-models-empty");
  await showPane(empty.page, "Preferences");
  await text(empty.page, "No research profile set.").waitFor();
  await empty.page.getByRole("button", { name: "Set Up Profile" }).waitFor();
  await saveShot(empty.page, SUITE, "pane-preferences-empty");
  await showPane(empty.page, "Connections");
  await empty.page.getByTestId("kite-detail").getByText("Not connected", { exact: true }).waitFor();
  await saveShot(empty.page, SUITE, "pane-connections-empty");
  await clean(empty.page, empty.problems);
  await empty.page.close();
});

test("account: a pending sign-out in the card; Sign Out leaves at once; delete account succeeds, is half done, or is refused", async () => {
  // A sign-out the host has not finished is what the identity card says, not the name still held;
  // the privacy card tells of the credentials file as the sign-in screen does.
  const pending = await open({ auth_state: "signout-pending", bootstrap: "settings-credentials-file" }, { pane: "account" });
  await openSettings(pending.page);
  const card = pending.page.locator(".identity-card");
  await card.getByText("Sign-out pending", { exact: true }).waitFor();
  assert.equal(await card.innerText(), "?\nSign-out pending\nFinish signing out");
  await pending.page.locator(".settings__panes").getByText("Sign-out pending", { exact: true }).waitFor();
  await pending.page.getByTestId("privacy").getByTestId("credentials-file").getByText(/programs running as you on it can read the file/).waitFor();
  await saveShot(pending.page, SUITE, "account-sign-out-pending");
  await clean(pending.page, pending.problems);
  await pending.page.close();

  const out = await open({}, { hold: ["sign_out"], pane: "account" });
  await openSettings(out.page);
  await out.page.getByRole("button", { name: "Sign Out" }).click();
  await out.page.locator("[data-phase='sign-in']").waitFor();
  assert.ok((await commands(out.page)).includes("sign_out"), "sign_out sent");
  await saveShot(out.page, SUITE, "account-signed-out-at-once");
  await out.page.evaluate(() => window.__TARN_FAKE__.release("sign_out", null));
  await clean(out.page, out.problems);
  await out.page.close();

  const rows = [
    ["success", "ok", null],
    ["server-deleted", "server-deleted", "The server account was deleted, but the local sign-out did not finish: the vault is locked."],
    ["refused", "refused", null],
  ];
  for (const [row, caseName, errorLine] of rows) {
    const { page, problems } = await open({ account_delete: caseName }, { pane: "account" });
    await openSettings(page);
    await page.getByRole("button", { name: "Delete Account…" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete account" });
    const confirm = dialog.getByRole("button", { name: "Delete account" });
    const field = dialog.getByLabel("Type your email to confirm");
    assert.equal(await field.getAttribute("placeholder"), "ravi.kumar@example.com", row);
    await field.fill("ravi.kumar@example.org");
    assert.equal(await confirm.isDisabled(), true, `${row}: another address`);
    await field.fill("  RAVI.KUMAR@EXAMPLE.COM ");
    assert.equal(await confirm.isDisabled(), false, `${row}: the e-mail in capitals`);
    if (row === "success") await saveShot(page, SUITE, "sheet-delete-account");
    await confirm.click();
    if (row === "refused") {
      await dialog.getByText("The account server could not be reached. You are still signed in.", { exact: true }).waitFor();
      assert.equal(await page.locator("[data-phase='sign-in']").count(), 0, `${row}: still signed in`);
      await saveShot(page, SUITE, "sheet-delete-account-refused");
    } else {
      await page.locator("[data-phase='sign-in']").waitFor();
      if (errorLine) await page.getByText(errorLine, { exact: true }).waitFor();
    }
    assert.deepEqual((await commands(page)).filter((c) => c === "account_delete"), ["account_delete"], row);
    await clean(page, problems);
    await page.close();
  }
});

test("models: a switch, the voice key saved and removed; support: the diagnostic file saved and mailed", async () => {
  const { page, problems } = await open({}, { pane: "models" });
  await openSettings(page);
  await page.getByLabel("Model for OpenAI").selectOption("gpt-6-luna-mini");
  await page.getByRole("button", { name: "Switch" }).click();
  await text(page, "Now running gpt-6-luna-mini.").waitFor();
  assert.deepEqual((await callsOf(page, "secret_set_many")).map((c) => c.args), [
    { scope: "llm", values: { LLM_PROVIDER: "openai", LLM_MODEL: "gpt-6-luna-mini", LLM_BASE_URL: "https://api.openai.com/v1" } },
  ]);

  const voice = page.getByLabel("Google AI Studio API key");
  assert.equal(await voice.getAttribute("type"), "password");
  assert.equal(await voice.getAttribute("autocomplete"), "off");
  // A short window: the pane's foot, where its notices go, is out of view
  // when Save is pressed; the notice comes to where the user looks.
  await page.setViewportSize({ width: 1280, height: 560 });
  await voice.locator("xpath=..").getByRole("button", { name: "Save" }).click();
  await text(page, "Paste a Gemini API key first.").waitFor();
  assert.equal(await readable(text(page, "Paste a Gemini API key first.")), true, "the empty-key notice is in view");
  await saveShot(page, SUITE, "models-voice-empty");
  await page.setViewportSize({ width: 1280, height: 900 });
  await voice.locator("xpath=..").getByRole("button", { name: "Paste" }).click();
  assert.equal(await voice.inputValue(), "AIzaTestKey123");
  await useCase(page, "secret_status", "stored-voice");
  await voice.press("Enter");
  await text(page, "Gemini Live key saved. Tarn voice will connect on next voice session.").waitFor();
  assert.deepEqual((await callsOf(page, "secret_set")).map((c) => c.args), [{ scope: "voice", name: "VOICE_GEMINI_API_KEY", value: "AIzaTestKey123" }]);
  await text(page, "LIVE").waitFor();
  await saveShot(page, SUITE, "models-voice-saved");
  await page.getByRole("button", { name: "Remove", exact: true }).click();
  await text(page, "Gemini Live key removed. Voice falls back to on-device recognition.").waitFor();
  assert.deepEqual((await callsOf(page, "secret_delete")).map((c) => c.args), [{ scope: "voice", name: "VOICE_GEMINI_API_KEY" }]);

  await showPane(page, "Support");
  await useCase(page, "diagnostics_preview", "chars-not-bytes");
  await page.getByRole("button", { name: "Build diagnostic file…" }).click();
  await text(page, "The diagnostic preview could not be verified. Build it again.").waitFor();
  assert.equal(await page.getByRole("dialog").count(), 0, "an unverified preview is not shown");

  await useCase(page, "diagnostics_preview", "ok");
  const preview = fixture("diagnostics_preview", "ok").value;
  await page.getByRole("button", { name: "Build diagnostic file…" }).click();
  const dialog = page.getByRole("dialog", { name: "This is exactly what will be sent" });
  await dialog.getByText(`${Buffer.byteLength(preview.text).toLocaleString("en-US")} bytes`, { exact: true }).waitFor();
  await dialog.getByText("12 app events · 34 core lines", { exact: true }).waitFor();
  await dialog.getByText("TA-7Q2K", { exact: true }).waitFor();
  await saveShot(page, SUITE, "sheet-diagnostics-preview");
  await dialog.getByRole("button", { name: "Save file…" }).click();
  await text(page, "Saved to tarnagent-TA-7Q2K.txt.").waitFor();
  assert.deepEqual((await callsOf(page, "diagnostics_export")).map((c) => c.args), [{ reportId: "prev-1" }]);

  await page.getByRole("button", { name: "Build diagnostic file…" }).click();
  await dialog.getByRole("button", { name: /Save & write/ }).click();
  await text(page, "Saved — attach tarnagent-TA-7Q2K.txt to the mail draft.").waitFor();
  const mail = (await callsOf(page, "open_external")).at(-1).args.url;
  assert.equal(
    mail,
    "mailto:bugs@tarnagent.invalid?subject=Bug%20report%20TA-7Q2K%20%E2%80%94%20Tarn%20Agent%200.2.18&body=" +
      "What%20I%20was%20doing%3A%0A%0AWhat%20I%20expected%3A%0A%0AWhat%20happened%20instead%3A%0A%0A---%0A" +
      "Reference%3A%20TA-7Q2K%0AThe%20diagnostic%20file%20tarnagent-TA-7Q2K.txt%20was%20just%20saved%20%E2%80%94%20" +
      "please%20attach%20it%20to%20this%20message%20before%20sending.%20It%20contains%20no%20company%20names%2C%20" +
      "no%20research%20and%20no%20keys.",
  );
  await page.getByRole("button", { name: "Show saved file" }).click();
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "diagnostics_reveal"));
  assert.deepEqual((await callsOf(page, "diagnostics_reveal")).map((c) => c.args), [{ path: "/home/ravi/Documents/tarnagent-TA-7Q2K.txt" }]);
  // No file manager: the host's sentence, shown by the button.
  await useCase(page, "diagnostics_reveal", "no-file-manager");
  await page.getByRole("button", { name: "Show saved file" }).click();
  const nowhere = text(page, fixture("diagnostics_reveal", "no-file-manager").reject);
  await nowhere.waitFor();
  assert.equal(await readable(nowhere), true, "the reveal's answer is in view");
  // No program opens the mail link: Write… says why under the address it was for.
  await useCase(page, "open_external", "no-opener");
  await page.getByRole("button", { name: "Write to hello@tarnagent.invalid" }).click();
  const noMail = page
    .getByRole("listitem")
    .filter({ has: page.getByRole("button", { name: "Write to hello@tarnagent.invalid" }) })
    .getByRole("alert");
  await noMail.waitFor();
  assert.equal(await noMail.textContent(), fixture("open_external", "no-opener").reject);
  assert.equal(await readable(noMail), true, "the mail link's answer is in view");
  await saveShot(page, SUITE, "support-write-no-mail");

  // Re-run Setup shows the form at once, though a model is connected.
  await page.getByRole("button", { name: "Re-run Setup" }).click();
  await page.getByRole("button", { name: "Launch Tarn Agent" }).waitFor();
  await page.waitForTimeout(1500);
  assert.equal(await page.locator("[data-phase='setup']").count(), 1, "still on setup");
  await saveShot(page, SUITE, "setup-rerun");
  // Escape, and Back to Settings, return to the support pane it came from.
  for (const leave of [() => page.keyboard.press("Escape"), () => page.getByRole("button", { name: "Back to Settings" }).click()]) {
    await leave();
    await page.getByRole("button", { name: "Re-run Setup" }).waitFor();
    assert.equal(await page.locator("[data-phase='setup']").count(), 0, "back in settings");
    await page.getByRole("button", { name: "Re-run Setup" }).click();
    await page.getByRole("button", { name: "Launch Tarn Agent" }).waitFor();
  }
  await clean(page, problems);
  await page.close();
});

// Fails the third `secret_delete` of the page; every call still reaches the fake's log.
const THIRD_DELETE_FAILS = `
  (() => {
    const fake = window.__TARN__;
    let deletes = 0;
    const invoke = (cmd, args) => {
      const answer = fake.invoke(cmd, args);
      if (cmd !== "secret_delete") return answer;
      deletes += 1;
      return deletes === 3 ? answer.then(() => Promise.reject("Credential store is locked; relaunch to recover.")) : answer;
    };
    Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: fake.listen }), configurable: true });
  })();
`;

test("connections: the holdings file, the Kite sheet closed during a login, a gateway save and a failing delete", async () => {
  const { page, problems } = await open({ import_csv: "too-large" }, { pane: "connections", hold: ["kite_login_start"], handlers: THIRD_DELETE_FAILS });
  await openSettings(page);

  await page.getByRole("button", { name: "Replace CSV…" }).click();
  const csv = page.getByRole("dialog", { name: "Import holdings (CSV)" });
  const importButton = csv.getByRole("button", { name: "Import", exact: true });
  await csv.getByRole("button", { name: "Choose CSV file…" }).click();
  await csv.getByText("That file is too large to import.", { exact: true }).waitFor();
  assert.equal(await importButton.isDisabled(), true, "nothing to import");
  await useCase(page, "import_csv", "holdings");
  await csv.getByRole("button", { name: "Choose CSV file…" }).click();
  await csv.getByText("PREVIEW · holdings.csv").waitFor();
  await saveShot(page, SUITE, "sheet-holdings-csv");
  await importButton.click();
  await csv.getByText("Imported 1 holding(s).", { exact: true }).waitFor();
  const synced = (await callsOf(page, "core_request")).find((c) => c.args.operation === "portfolio.syncCsv");
  assert.deepEqual(synced.args.body, { csv: fixture("import_csv", "holdings").value.text, label: "manual" });
  await csv.getByRole("button", { name: "Close" }).click();

  await text(page, "Key saved — not verified").waitFor();
  await page.getByRole("button", { name: "Zerodha Kite actions" }).click();
  await page.getByRole("menuitem", { name: "Update credentials…" }).click();
  const kite = page.getByRole("dialog", { name: "Connect Zerodha Kite" });
  const login = kite.getByRole("button", { name: "Log in with Kite" });
  for (const line of ["API key · Stored", "API secret · Stored", "Access token · Not saved"]) await kite.getByText(line, { exact: true }).waitFor();
  assert.equal(await login.isDisabled(), true, "no account ID yet");
  await kite.getByLabel("Expected Zerodha account ID").fill("AB1234");
  assert.equal(await login.isDisabled(), false, "key, secret and an ID");
  await kite.getByText("http://127.0.0.1:5310/kite", { exact: true }).waitFor();
  await saveShot(page, SUITE, "sheet-kite");
  await login.click();
  await kite.getByRole("button", { name: "Working…" }).waitFor();
  await kite.getByRole("button", { name: "Cancel" }).click();
  await kite.waitFor({ state: "detached" });
  const [started] = await callsOf(page, "kite_login_start");
  assert.deepEqual(Object.keys(started.args).sort(), ["expectedUserId", "requestId"]);
  assert.equal(started.args.expectedUserId, "AB1234");
  assert.deepEqual((await callsOf(page, "broker_auth_cancel")).map((c) => c.args), [{ requestId: started.args.requestId }]);
  await page.evaluate(() => window.__TARN_FAKE__.release("kite_login_start", { ok: true }));

  const telegram = page.locator("[data-channel='telegram']");
  await telegram.getByText("connected", { exact: true }).waitFor();
  const whatsapp = page.locator("[data-channel='whatsapp']");
  await whatsapp.getByText("read-only", { exact: true }).waitFor();
  assert.equal(await whatsapp.getByRole("switch").count(), 0, "an unknown channel has no switch");
  await telegram.getByRole("button", { name: "Telegram actions" }).click();
  await page.getByRole("menuitem", { name: "Edit tokens…" }).click();
  const sheet = page.getByRole("dialog", { name: "Telegram" });
  assert.equal(await sheet.getByLabel("Your user id").inputValue(), "424242");
  assert.equal(await sheet.getByLabel("Bot token").inputValue(), "", "a secret is never prefilled");
  assert.equal(await sheet.getByLabel("Bot token").getAttribute("type"), "password");
  await sheet.getByLabel("Notify kinds").fill("  errors  ");
  await saveShot(page, SUITE, "sheet-channel-telegram");
  await sheet.getByRole("button", { name: "Save & connect" }).click();
  await text(page, "Telegram saved — channels restarted.").waitFor();
  const saved = (await callsOf(page, "secret_set_many")).at(-1).args;
  assert.deepEqual(saved, {
    scope: "gateway",
    values: { TELEGRAM_ENABLED: "1", TELEGRAM_OPERATOR_ID: "424242", TELEGRAM_QUIET_HOURS: "22:00-07:00", TELEGRAM_NOTIFY_KINDS: "errors" },
  });
  assert.ok(!("TELEGRAM_BOT_TOKEN" in saved.values), "a blank token is not sent");

  await telegram.getByRole("button", { name: "Telegram actions" }).click();
  await page.getByRole("menuitem", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete Telegram?" }).getByText("Removes the Telegram tokens from this computer and from the running gateway.").waitFor();
  const reloadsBefore = (await operationsCalled(page)).filter((o) => o === "gateway.reload").length;
  await page.getByRole("dialog", { name: "Delete Telegram?" }).getByRole("button", { name: "Delete" }).click();
  await text(page, "Credential store is locked; relaunch to recover.").waitFor();
  assert.deepEqual((await callsOf(page, "secret_delete")).map((c) => c.args.name), ["TELEGRAM_ENABLED", "TELEGRAM_BOT_TOKEN", "TELEGRAM_OPERATOR_ID"]);
  assert.equal((await operationsCalled(page)).filter((o) => o === "gateway.reload").length, reloadsBefore + 1, "the gateway follows the vault");
  await saveShot(page, SUITE, "connections-delete-failed");
  await clean(page, problems);
  await page.close();
});

test("plugins: the add flow, invalid JSON, the detail sheet and vouching for a group", async () => {
  const { page, problems } = await open({}, { pane: "plugins" });
  await openSettings(page);
  await page.locator("[data-plugin='indianapi']").waitFor();
  await saveShot(page, SUITE, "pane-plugins-marketplace");
  await page.getByRole("button", { name: "Manage Indian API" }).click();
  const detailSheet = page.getByRole("dialog", { name: "Indian API" });
  await detailSheet.getByText("prices · Key rejected — replace it and recheck").waitFor();
  await detailSheet.getByText("120 of 500 requests left today").waitFor();
  await saveShot(page, SUITE, "sheet-plugin-detail");
  await detailSheet.getByRole("button", { name: "Done" }).click();

  await page.getByRole("button", { name: "Add yours…" }).click();
  const add = page.getByRole("dialog", { name: "Add your financial source" });
  await add.getByLabel("Source name").fill("My prices");
  await add.getByLabel("Data").selectOption("prices");
  await add.getByLabel("OpenAPI JSON or YAML").fill('{"openapi":"3.0.0"}');
  await add.getByText("Response fields & request inputs").click();
  await add.getByLabel("Response mapping").fill("{ not json");
  await add.getByRole("button", { name: "Preview connection" }).click();
  await add.getByText(/^The mapping or bindings are not valid JSON: /).waitFor();
  assert.equal((await callsOf(page, "plugin_preview")).length, 0, "nothing sent for invalid JSON");
  await add.getByLabel("Data").selectOption("prices");
  await add.getByLabel("Data").selectOption("news");
  await add.getByLabel("Data").selectOption("prices");
  await saveShot(page, SUITE, "sheet-plugin-add");
  await add.getByRole("button", { name: "Preview connection" }).click();
  const review = page.getByRole("dialog", { name: "Review your connection" });
  await review.getByText("My prices will supply prices under your Personal use license.").waitFor();
  await review.getByText("GET /quote · getQuote").waitFor();
  await review.getByText("get price history", { exact: true }).waitFor();
  await saveShot(page, SUITE, "sheet-plugin-review");
  const body = (await callsOf(page, "plugin_preview"))[0].args.body;
  assert.equal(body.transport, "openapi");
  assert.deepEqual(body.mapping.fields, { date: "date", open: "open", high: "high", low: "low", close: "close", volume: "volume", currency: "currency" });
  await useCase(page, "plugins.list", "with-mine");
  await review.getByRole("button", { name: "Confirm & connect" }).click();
  await review.waitFor({ state: "detached" });
  await page.locator("[data-plugin='my-prices'][aria-current='true']").waitFor();
  assert.equal(await page.getByRole("button", { name: "Installed (2)" }).getAttribute("aria-pressed"), "true");
  assert.deepEqual((await callsOf(page, "plugin_install")).map((c) => c.args.preview.manifest.id), ["my-prices"]);
  await saveShot(page, SUITE, "pane-plugins-installed");

  const telegram = page.getByTestId("telegram");
  await telegram.getByText("12 posts in 72 h", { exact: false }).waitFor();
  await telegram.getByText("1 export is in HTML — re-export as JSON.").waitFor();
  await telegram.getByText("Screenshots are read with Tesseract.").waitFor();
  await telegram.getByRole("switch", { name: "I vouch for this group: Nifty Traders" }).click();
  const ask = page.getByRole("dialog", { name: "Vouch for Nifty Traders?" });
  await ask.getByText("Posts from this group will count as evidence, like a news article. You take responsibility for its accuracy.").waitFor();
  assert.equal((await operationsCalled(page)).includes("news.telegramSet"), false, "asks first");
  await saveShot(page, SUITE, "sheet-vouch");
  await ask.getByRole("button", { name: "Confirm" }).click();
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "core_request" && c.args.operation === "news.telegramSet"));
  const set = (await callsOf(page, "core_request")).find((c) => c.args.operation === "news.telegramSet");
  assert.deepEqual(set.args.body, { chats: [{ chat_id: -1001, vouched: true }] });
  assert.equal(await telegram.getByRole("switch", { name: "I vouch for this group: Nifty Traders" }).getAttribute("aria-checked"), "true");
  await clean(page, problems);
  await page.close();
});

test("plugins: a failed switch's error comes into view though the pane was scrolled to the switch", async () => {
  const { page, problems } = await open({}, { pane: "plugins" });
  await openSettings(page);
  await page.locator("[data-plugin='indianapi']").waitFor();
  // A short window, the pane scrolled until the card's switch is at its top:
  // where the pane's error goes, above the cards, is out of view.
  await page.setViewportSize({ width: 1280, height: 300 });
  const toggle = page.locator("[data-plugin='indianapi']").getByRole("switch", { name: "Enable Indian API" });
  await toggle.evaluate((el) => el.scrollIntoView({ block: "start" }));
  assert.equal(await readable(page.getByRole("group", { name: "Kinds" })), false, "the chips above the cards are out of view");
  await page.evaluate(() => {
    const fake = window.__TARN_FAKE__;
    delete fake.answers.plugin_update;
    fake.failures.plugin_update = "The plugin could not be switched off while a run uses it.";
  });
  await toggle.click();
  const notice = page.getByRole("alert").getByText("The plugin could not be switched off while a run uses it.", { exact: true });
  await notice.waitFor();
  assert.equal(await readable(notice), true, "the plugins pane's error is in view");
  await saveShot(page, SUITE, "pane-plugins-error-in-view");
  await clean(page, problems);
  await page.close();
});

test("plugins: a Telegram exports read that failed says why and reads again on Retry", async () => {
  // A busy answer is not read again by the cache; the other two are, twice, before they show.
  const rows = [
    { row: "a busy core", case: "busy", text: "Tarn Agent is still processing the previous request. Retry shortly." },
    { row: "the route's time-out", case: "deadline", text: "The core request exceeded its deadline." },
    { row: "a relay failure", case: "relay-failed", text: "Could not connect to the core." },
  ];
  const { page, problems } = await open({ "news.telegramState": rows[0].case }, { pane: "plugins" });
  await openSettings(page);
  const telegram = page.getByTestId("telegram");
  const retry = telegram.getByRole("button", { name: "Retry", exact: true });
  for (const [i, r] of rows.entries()) {
    if (i > 0) {
      await useCase(page, "news.telegramState", r.case);
      await retry.click();
    }
    await telegram.getByRole("alert").getByText(r.text, { exact: true }).waitFor();
    assert.equal(await telegram.getByText("Loading…").count(), 0, `${r.row}: not left loading`);
    await retry.waitFor();
    if (i === 0) await saveShot(page, SUITE, "pane-plugins-telegram-failed");
  }
  await useCase(page, "news.telegramState", "one-chat");
  await retry.click();
  await telegram.getByText("12 posts in 72 h", { exact: false }).waitFor();
  assert.equal(await telegram.getByRole("alert").count(), 0, "the failure goes once the read works");
  await clean(page, problems);
  await page.close();
});

// Presses Tab (or Shift+Tab) until the focused element's name starts with
// `name`; fails after 60 presses.
async function tabTo(page, name, key = "Tab") {
  for (let i = 0; i <= 60; i++) {
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return "";
      return (el.getAttribute("aria-label") || el.labels?.[0]?.textContent || el.textContent || "").trim();
    });
    if (focused.startsWith(name)) return;
    await page.keyboard.press(key);
  }
  assert.fail(`${key} never reached ${JSON.stringify(name)}`);
}

test("keyboard only: the account menu, search, panes, a row menu, a sheet and a dialog", async () => {
  const { page, problems } = await open();
  await page.locator("[aria-label='chat list']").waitFor();
  await tabTo(page, "RK");
  await page.keyboard.press("Enter");
  await page.getByRole("menu", { name: "Account menu" }).waitFor();
  await saveShot(page, SUITE, "account-footer-menu");
  await tabTo(page, "Plugins…");
  await page.keyboard.press("Enter");
  await detail(page).locator("h2", { hasText: "Plugins" }).waitFor();

  await tabTo(page, "Search settings");
  await page.keyboard.type("kite");
  await page.keyboard.press("Enter");
  await detail(page).locator("h2", { hasText: "Connections" }).waitFor();
  await page.keyboard.press("Escape");
  await tabTo(page, "Zerodha Kite actions");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Update credentials…");
  await page.keyboard.press("Enter");
  const kite = page.getByRole("dialog", { name: "Connect Zerodha Kite" });
  await kite.waitFor();
  await tabTo(page, "Expected Zerodha account ID");
  await page.keyboard.type("AB1234");
  await tabTo(page, "Cancel");
  await page.keyboard.press("Space");
  await kite.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Zerodha Kite actions", "focus returns");

  await tabTo(page, "Account", "Shift+Tab");
  await page.keyboard.press("Enter");
  await detail(page).locator("h2", { hasText: "Account" }).waitFor();
  await tabTo(page, "Delete Account…");
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Delete account" });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("placeholder")), "ravi.kumar@example.com", "focus in the dialog");
  // Escape closes the dialog only; settings stays.
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.locator("[data-surface='settings']").count(), 1);
  await tabTo(page, "Edit display name", "Shift+Tab");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Ravi K");
  await page.keyboard.press("Enter");
  await detail(page).getByRole("heading", { name: "Ravi K", exact: true }).waitFor();
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tarnagent.ui")).state.displayNameOverride), "Ravi K");
  await page.keyboard.press("Escape");
  await page.locator("[data-surface='settings']").waitFor({ state: "detached" });
  await clean(page, problems);
  await page.close();
});
