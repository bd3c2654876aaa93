// The broker setup sheet in Chromium with the fake host: from the search
// to a broker's sheet, a browser login scripted by the host, the sync that
// follows, a CSV import through its preview to the commit, and a
// keyboard-only pass over the search and the sheet. Each test fails on a
// policy violation, console error, page error or ACL refusal; screenshots
// go to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { servedSuite } from "./browser.mjs";
import { calls, clean, newDeskPage, showDesk, tabber, text, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-portfolio";
const PICKS = {
  "research.state": "list",
  "research.inputs": "none",
  "providers.capability": "one-warning",
  "portfolio.overview": "book",
  "portfolio.manualReview": "clear",
  "portfolio.state": "two-manual",
  "brokers.connections": "none",
  "brokers.search": "first-page",
  "brokers.detail": "zerodha",
  "brokers.create": "api",
  "brokers.sync": "done",
  "brokers.importPreview": "holdings",
  "brokers.importCommit": "ok",
  broker_auth_begin: "verified",
  broker_auth_cancel: "ok",
  import_csv: "holdings",
  secret_status: "nothing",
  kite_status: "none",
};

const suite = servedSuite();

/** The connections pane of Settings, with the broker section shown. */
async function openConnections(picks = {}) {
  const { page, problems } = await newDeskPage(suite, { ...PICKS, ...picks });
  await page.clock.install({ time: new Date(Date.UTC(2026, 11, 14, 5, 30)) });
  await showDesk(page, suite);
  await page.keyboard.press("Control+Comma");
  await page.locator(".settings__panes").getByRole("button", { name: /^Connections/ }).click();
  const section = page.getByTestId("broker-accounts");
  await section.getByText("No broker connected.").waitFor();
  return { page, problems, section };
}

const sentTo = async (page, operation) =>
  (await calls(page)).filter((c) => c.cmd === "core_request" && c.args.operation === operation).map((c) => c.args);
const argsOf = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);

test("connect through the broker's login, then sync", async () => {
  const { page, problems, section } = await openConnections();
  await section.getByRole("button", { name: "Add a broker…" }).click();
  const search = page.getByRole("dialog", { name: "Add a broker" });
  await search.getByRole("button", { name: /^Zerodha/ }).click();
  const sheet = page.getByRole("dialog", { name: "Zerodha" });
  await sheet.getByText("Available · checked 2026-09-04").waitFor();
  await sheet.getByRole("button", { name: "Official source · kite.trade" }).waitFor();
  assert.equal(await sheet.getByText("insecure.example", { exact: false }).count(), 0, "an http source is not offered");
  await sheet.getByText("http://127.0.0.1:5310/kite").waitFor();
  assert.deepEqual((await sentTo(page, "brokers.detail")).map((a) => a.query), [{ broker_id: "zerodha" }]);
  assert.equal(await sheet.getByRole("button", { name: "Open broker login" }).isDisabled(), true, "no expected account yet");
  await saveShot(page, SUITE, "broker-sheet");

  await sheet.getByRole("textbox", { name: "Expected account ID" }).fill("  ZX9876 ");
  await useCase(page, "brokers.connections", "verified-new");
  await sheet.getByRole("button", { name: "Open broker login" }).click();
  await sheet.getByText("Account verified. Synced 12 holdings.").waitFor();
  assert.deepEqual((await sentTo(page, "brokers.create")).map((a) => a.body), [{ broker_id: "zerodha", label: "Zerodha", connection_kind: "api" }]);
  const [begun] = await argsOf(page, "broker_auth_begin");
  assert.equal(typeof begun.requestId, "number");
  delete begun.requestId;
  assert.deepEqual(begun, { connectionId: "conn-new", useSaved: false, confirmLegacy: false, browser: true, credentialFile: false, expectedAccount: "ZX9876" });
  assert.deepEqual((await sentTo(page, "brokers.sync")).map((a) => a.body), [{ connection_id: "conn-new", confirm_empty: false, resources: ["holdings"] }]);
  // The fresh connection from the list: its status and the account's own actions.
  await sheet.getByText("CONNECTED", { exact: true }).waitFor();
  await sheet.getByRole("region", { name: "This account" }).getByText("ZX9876").waitFor();
  await saveShot(page, SUITE, "broker-sheet-connected");

  await sheet.getByRole("button", { name: "Sync: Sync holdings" }).click();
  await sheet.getByText("Synced 12 holdings.", { exact: true }).waitFor();
  await sheet.getByRole("button", { name: "Done" }).click();
  await sheet.waitFor({ state: "detached" });
  await section.getByText("ZX9876 · connected").waitFor();
  assert.deepEqual(await argsOf(page, "broker_auth_cancel"), [], "nothing to cancel after the login settled");
  await clean(page, problems);
  await page.close();
});

test("closing the sheet while the login runs cancels it", async () => {
  const { page, problems, section } = await openConnections();
  await page.evaluate(() => {
    // The login stays open until the sheet closes.
    window.__TARN_FAKE__.answers.broker_auth_begin = new Promise(() => {});
  });
  await section.getByRole("button", { name: "Add a broker…" }).click();
  await page.getByRole("dialog", { name: "Add a broker" }).getByRole("button", { name: /^Zerodha/ }).click();
  const sheet = page.getByRole("dialog", { name: "Zerodha" });
  await sheet.getByRole("button", { name: "Verify and save credentials" }).click();
  await sheet.getByText("Working…").waitFor();
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "broker_auth_begin"));
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });
  const [begun] = await argsOf(page, "broker_auth_begin");
  assert.deepEqual(await argsOf(page, "broker_auth_cancel"), [{ requestId: begun.requestId }]);
  await clean(page, problems);
  await page.close();
});

test("a reviewed CSV import: preview, overlap, commit", async () => {
  const { page, problems, section } = await openConnections({ "brokers.detail": "csv-only", "brokers.create": "import" });
  await section.getByRole("button", { name: "Add a broker…" }).click();
  await page.getByRole("dialog", { name: "Add a broker" }).getByRole("button", { name: /^Groww/ }).click();
  const sheet = page.getByRole("dialog", { name: "Groww" });
  await sheet.getByText("Reviewed import: nothing is written until you have seen the preview.").waitFor();
  assert.equal(await sheet.getByRole("region", { name: "Connect your account" }).count(), 0, "this broker cannot connect");
  await useCase(page, "brokers.connections", "csv-import");
  await sheet.getByRole("button", { name: "Choose CSV and preview…" }).click();
  await sheet.getByText("2 holdings · 1 with unknown cost").waitFor();
  await sheet.getByText("Also present in other accounts: INFY").waitFor();
  const commit = sheet.getByRole("button", { name: "Commit reviewed import" });
  assert.equal(await commit.isDisabled(), true, "the overlap is not acknowledged yet");
  assert.deepEqual(await argsOf(page, "import_csv"), [{ extensions: ["csv"] }]);
  await saveShot(page, SUITE, "broker-preview");
  await sheet.getByRole("switch", { name: "These are separate assets and should be counted again" }).click();
  await commit.click();
  await sheet.getByText("Imported 2 holdings.").waitFor();
  assert.deepEqual((await sentTo(page, "brokers.importCommit")).map((a) => a.body), [
    { connection_id: "conn-csv", preview_id: "prev-1", confirm_empty: false, confirm_overlap: true },
  ]);
  assert.equal((await sentTo(page, "brokers.importPreview"))[0].body.resource, "holdings");
  await sheet.getByRole("button", { name: "Done" }).click();
  await section.getByText("CSV import · ready").waitFor();
  await clean(page, problems);
  await page.close();
});

test("keyboard only: the search and the sheet", async () => {
  const { page, problems, section } = await openConnections();
  await section.getByRole("button", { name: "Add a broker…" }).focus();
  await page.keyboard.press("Enter");
  const search = page.getByRole("dialog", { name: "Add a broker" });
  await search.getByText("2 matches").waitFor();
  const tabTo = tabber(page);
  await page.keyboard.type("zer");
  await tabTo("Include the full registration directory");
  await page.keyboard.press("Space");
  await search.getByText("4,292 registration IDs", { exact: false }).waitFor();
  // Every new search key redraws the list, so wait for the answer to the last
  // one (the typed text with the directory) before tabbing into it.
  await page.waitForFunction(() =>
    window.__TARN_FAKE__.calls.some((c) => c.args?.query?.include_registrations === "1" && c.args?.query?.q === "zer"),
  );
  await search.getByText("2 matches").waitFor();
  await tabTo("Zerodha");
  await page.keyboard.press("Enter");

  const sheet = page.getByRole("dialog", { name: "Zerodha" });
  await sheet.getByText("Available · checked 2026-09-04").waitFor();
  await tabTo("Expected account ID");
  await page.keyboard.type("ZX9876");
  await tabTo("Import a credential JSON file instead");
  await page.keyboard.press("Space");
  assert.equal(await sheet.getByRole("switch", { name: "Import a credential JSON file instead" }).getAttribute("aria-checked"), "true");
  await tabTo("Verify and save credentials");
  await useCase(page, "broker_auth_begin", "cancelled");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "broker_auth_begin"));
  const [begun] = await argsOf(page, "broker_auth_begin");
  assert.equal(begun.credentialFile, true);
  assert.equal(begun.browser, false);
  await tabTo("Trade history");
  await page.keyboard.press("Enter");
  assert.equal(await sheet.getByRole("button", { name: "Trade history" }).getAttribute("aria-pressed"), "true");
  await tabTo("Holdings snapshot");
  await page.keyboard.press("Space");
  await tabTo("Map columns from a broker CSV");
  await page.keyboard.press("Enter");
  await tabTo("symbol");
  await page.keyboard.type("Ticker");
  await tabTo("Done");
  await page.keyboard.press("Enter");
  await sheet.waitFor({ state: "detached" });
  await text(page, "No broker connected.").waitFor();
  await clean(page, problems);
  await page.close();
});

test("one Escape closes one layer: the sheet, then the settings search, then Settings, also with the focus left on the page by the file chooser", async () => {
  const ROWS = [
    ["the focus in the sheet", false],
    ["the focus on the page after the file chooser", true],
  ];
  for (const [row, blur] of ROWS) {
    const { page, problems, section } = await openConnections({ "brokers.detail": "csv-only", "brokers.create": "import" });
    // Settings' own Escape clears its search first: it must wait for the sheet.
    const search = page.getByRole("searchbox", { name: "Search settings" });
    await search.fill("conn");
    await section.getByRole("button", { name: "Add a broker…" }).click();
    await page.getByRole("dialog", { name: "Add a broker" }).getByRole("button", { name: /^Groww/ }).click();
    const sheet = page.getByRole("dialog", { name: "Groww" });
    await useCase(page, "brokers.connections", "csv-import");
    await sheet.getByRole("button", { name: "Choose CSV and preview…" }).click();
    await sheet.getByText("2 holdings · 1 with unknown cost").waitFor();
    if (blur) {
      // What the native chooser leaves behind: the focus on no element of the page.
      await page.evaluate(() => document.activeElement?.blur());
      assert.equal(await page.evaluate(() => document.activeElement === document.body), true, `${row}: the focus is on the page`);
    } else {
      await sheet.getByRole("button", { name: "Done" }).focus();
    }
    await saveShot(page, SUITE, blur ? "broker-sheet-before-escape-blurred" : "broker-sheet-before-escape");

    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    // Two frames, so that a second handler of the same key would have redrawn.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await page.locator("[data-surface='settings']").isVisible(), true, `${row}: Settings still shown after the first Escape`);
    assert.equal(await section.isVisible(), true, `${row}: the connections pane still shown`);
    assert.equal(await search.inputValue(), "conn", `${row}: the settings search kept`);
    await saveShot(page, SUITE, blur ? "broker-sheet-escaped-blurred" : "broker-sheet-escaped");

    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.querySelector("input[aria-label='Search settings']")?.value === "");
    assert.equal(await page.locator("[data-surface='settings']").isVisible(), true, `${row}: Settings still shown after clearing its search`);
    await page.keyboard.press("Escape");
    await page.locator("[data-surface='settings']").waitFor({ state: "detached" });
    await page.locator("[data-surface='research']:not([hidden])").waitFor();
    await clean(page, problems);
    await page.close();
  }
});
