// The portfolio tab in Chromium with the fake host: the book answered from
// the test kit's fixtures, the page clock set inside and outside the Indian
// session. Ledger, drawer, chart, activity, the Import dialog, the empty
// and failed states, a 2,000-row book and a keyboard-only pass. Each
// test fails on a policy violation, console error, page error or ACL refusal;
// screenshots go to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { servedSuite } from "./browser.mjs";
import { calls, clean, emit, holdOperation, newDeskPage, showDesk, tabber, text, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-portfolio";
const OPERATIONS = {
  "research.state": "list",
  "research.inputs": "none",
  "providers.capability": "one-warning",
  "research.open": "existing",
  "portfolio.overview": "book",
  "portfolio.activity": "full-page",
  "portfolio.manualReview": "clear",
  "portfolio.manualReconcile": "ok",
  "market.chart": "intraday",
  secret_status: "nothing",
  kite_status: "none",
  "portfolio.state": "two-manual",
  "portfolio.syncActivity": "warnings",
};
// Monday 14 Dec 2026 in India: 11:00 is inside the session, 20:00 outside.
const IN_SESSION = new Date(Date.UTC(2026, 11, 14, 5, 30));
const EVENING = new Date(Date.UTC(2026, 11, 14, 14, 30));

const suite = servedSuite();

async function open({ picks = {}, at = IN_SESSION, width = 1360 } = {}) {
  const { page, problems } = await newDeskPage(suite, { ...OPERATIONS, ...picks });
  await page.clock.install({ time: at });
  await page.setViewportSize({ width, height: 900 });
  await showDesk(page, suite);
  await page.getByRole("group", { name: "Screen" }).getByRole("button", { name: "Portfolio", exact: true }).click();
  return { page, problems };
}

const overviewReads = async (page) => (await calls(page)).filter((c) => c.cmd === "core_request" && c.args.operation === "portfolio.overview").length;
const rowSymbols = (page) => page.locator("[data-surface='portfolio'] .portfolio__rows .portfolio__row strong").allTextContents();

test("the book in the session: ledger, provenance, totals, drawer, chart and the research hand-off", async () => {
  const { page, problems } = await open();
  await page.getByRole("button", { name: "Equities 3" }).waitFor();
  assert.deepEqual(await rowSymbols(page), ["INFY", "RELIANCE", "TCS"]);
  await text(page, "PARTLY LIVE").waitFor();
  await text(page, "Cost basis covers 2 of 3 holdings; gain unavailable.").waitFor();
  await text(page, "UNCLASSIFIED HOLDINGS").waitFor();
  await text(page, "Bonds are not classified yet").waitFor();
  await text(page, "Prices retain their source timestamps. Computed research is not personal investment advice.").waitFor();
  assert.equal(await page.locator(".portfolio__ledger").getAttribute("data-density"), "wide");
  const tape = page.getByRole("region", { name: "MARKETS" });
  await tape.getByText("Open · 10:59 IST").waitFor();
  await tape.getByText("+110.50 · +0.46%").waitFor();
  await tape.getByText("day move pending").waitFor();
  await saveShot(page, SUITE, "ledger-wide");

  // The 1 s cadence in the session.
  const before = await overviewReads(page);
  await page.clock.runFor(10_000);
  assert.ok((await overviewReads(page)) - before >= 5, "about one read a second in the session");

  await page.getByRole("columnheader", { name: "VALUE", exact: true }).click();
  assert.deepEqual(await rowSymbols(page), ["RELIANCE", "TCS", "INFY"], "value, largest first");

  await page.locator(".portfolio__rows .portfolio__row", { hasText: "RELIANCE" }).click();
  const drawer = page.getByRole("complementary", { name: "Holding" });
  await drawer.getByText("PREV CLOSE", { exact: false }).waitFor();
  await drawer.getByRole("button", { name: "Open the research dossier for RELIANCE (Ctrl+Enter)" }).waitFor();
  await saveShot(page, SUITE, "drawer");

  await drawer.getByRole("button", { name: "Chart", exact: true }).click();
  const sheet = page.getByRole("dialog", { name: "RELIANCE" });
  await sheet.getByRole("img", { name: /^28 points, up from 2880\.00 to / }).waitFor();
  assert.equal(await sheet.locator("svg path").count(), 2, "the intraday gap splits the line");
  await sheet.getByText("5-minute bars").waitFor();
  await saveShot(page, SUITE, "chart");

  // Against the benchmark: both lines in percent on one scale, each named.
  await sheet.getByRole("checkbox", { name: "NIFTY 50" }).check();
  const legend = sheet.getByRole("list", { name: "Lines" });
  assert.deepEqual(await legend.getByRole("listitem").allTextContents(), ["RELIANCE +1.33%", "NIFTY 50 +0.11%"]);
  const lines = await sheet.locator("svg path").evaluateAll((paths) =>
    paths.map((p) => ({
      stroke: getComputedStyle(p).stroke,
      ys: [...p.getAttribute("d").matchAll(/[ML][\d.-]+,([\d.-]+)/g)].map((m) => Number(m[1])),
    })),
  );
  assert.equal(lines.length, 4, "two lines, each split at the intraday gap");
  assert.ok(lines.every((l) => l.ys.length > 0 && l.ys.every((y) => y >= 0 && y <= 240)), "both series drawn inside one percent scale");
  assert.equal(new Set(lines.map((l) => l.stroke)).size, 2, "the benchmark's line has its own colour");
  assert.equal(await sheet.locator("svg line").count(), 0, "no previous-close line over percent series");
  await saveShot(page, SUITE, "chart-benchmark");
  await sheet.getByRole("checkbox", { name: "NIFTY 50" }).uncheck();
  assert.equal(await sheet.locator("svg line").count(), 1, "the previous close is the reference on 1D");
  await sheet.getByRole("button", { name: "1W" }).click();
  const ranges = (await calls(page)).filter((c) => c.args?.operation === "market.chart").map((c) => c.args.query.range);
  assert.ok(ranges.includes("1") && ranges.includes("7"), `ranges asked: ${ranges}`);
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });

  await page.getByRole("button", { name: /^Cash 1/ }).click();
  await text(page, "RECORDED BALANCES").waitFor();
  await page.getByRole("button", { name: /^Equities/ }).click();

  await page.keyboard.press("Control+Enter");
  await page.getByRole("group", { name: "Screen" }).getByRole("button", { name: "Research", pressed: true }).waitFor();
  const asked = (await calls(page)).filter((c) => c.cmd === "core_request" && JSON.stringify(c.args).includes("RELIANCE"));
  assert.ok(asked.length > 0, "the research tab opened the holding's subject");
  await clean(page, problems);
  await page.close();
});

test("outside the session: stored prices and the 30 s cadence; tight width", async () => {
  const { page, problems } = await open({ at: EVENING, width: 700, picks: {} });
  await page.getByRole("button", { name: "Equities 3" }).waitFor();
  const before = await overviewReads(page);
  await page.clock.runFor(20_000);
  assert.ok((await overviewReads(page)) - before <= 1, "no second-by-second reads outside the session");
  const density = await page.locator(".portfolio__ledger").getAttribute("data-density");
  assert.ok(density === "compact" || density === "tight", `density at 700 px: ${density}`);
  await saveShot(page, SUITE, "ledger-tight");
  await clean(page, problems);
  await page.close();
});

test("activity: grouped by day, and older rows never duplicate", async () => {
  const { page, problems } = await open();
  await page.getByRole("button", { name: "Activity", exact: true }).click();
  const section = page.getByRole("region", { name: "Activity" });
  await section.getByText("14 Dec 2026", { exact: true }).waitFor();
  assert.equal(await section.locator("li").count(), 100);
  await useCase(page, "portfolio.activity", "older");
  await section.getByRole("button", { name: "Load older activity" }).click();
  await page.waitForFunction(() => document.querySelectorAll("[aria-label='Activity'] li").length > 100);
  assert.equal(await section.locator("li").count(), 130, "35 older rows of which 5 were held");
  const offsets = (await calls(page)).filter((c) => c.args?.operation === "portfolio.activity").map((c) => c.args.query.offset);
  assert.deepEqual(offsets, ["0", "100"]);
  await saveShot(page, SUITE, "activity");
  await clean(page, problems);
  await page.close();
});

test("the Import dialog with a required book choice", async () => {
  const { page, problems } = await open({ picks: { "portfolio.manualReview": "required" } });
  await page.getByRole("button", { name: "Import holdings…" }).click();
  const dialog = page.getByRole("dialog", { name: "Import holdings" });
  await dialog.getByText("Choose the manual book to keep").waitFor();
  await dialog.getByRole("textbox", { name: "CSV text" }).fill("symbol,exchange,qty,avg_cost,currency\nINFY,NSE,30,1450,INR\n");
  assert.equal(await dialog.getByRole("button", { name: "Import", exact: true }).isDisabled(), true);
  await saveShot(page, SUITE, "import-dialog");
  await dialog.getByRole("radio", { name: /^New sheet · 1 holding/ }).check();
  await useCase(page, "portfolio.manualReview", "clear");
  await dialog.getByRole("button", { name: "Keep selected book" }).click();
  await dialog.getByRole("button", { name: "Import", exact: true, disabled: false }).waitFor();
  const reconcile = (await calls(page)).find((c) => c.args?.operation === "portfolio.manualReconcile");
  assert.deepEqual(reconcile.args.body, { keep_account_id: "m2", revision: "r7" });
  // A file too large for the import: its error appears under the pressed button, and the dialog's top and that button stay put.
  const place = () =>
    dialog.evaluate((el) => {
      const choose = [...el.querySelectorAll("button")].find((b) => b.textContent === "Choose CSV file…");
      return { top: Math.round(el.getBoundingClientRect().top), choose: Math.round(choose.getBoundingClientRect().top) };
    });
  const before = await place();
  await useCase(page, "import_csv", "too-large");
  await dialog.getByRole("button", { name: "Choose CSV file…" }).click();
  await dialog.getByRole("alert").waitFor();
  await saveShot(page, SUITE, "import-dialog-error");
  assert.deepEqual(await place(), before, "the dialog's top and Choose CSV file…, before and after the error");
  await clean(page, problems);
  await page.close();
});

test("at the smallest window with voice open, Import holdings keeps Cancel and Import where they were when its error appears", async () => {
  const { page, problems } = await open({
    picks: { "portfolio.syncCsv": "nothing-found", bootstrap: "no-local-speech", secret_status: "nothing", "voice.sessionCreate": "local", "voice.sessionEnd": "ok", voice_live_prepare: "ok" },
    width: 1040,
  });
  await page.setViewportSize({ width: 1040, height: 680 });
  await page.getByRole("button", { name: "Wake Tarn" }).click();
  await page.getByRole("region", { name: "Voice mode" }).waitFor();
  await page.getByRole("button", { name: "Import holdings…" }).click();
  const dialog = page.getByRole("dialog", { name: "Import holdings" });
  await dialog.getByRole("textbox", { name: "CSV text" }).fill("symbol,exchange,qty\n");
  const buttons = [dialog.getByRole("button", { name: "Cancel" }), dialog.getByRole("button", { name: "Import", exact: true })];
  const place = async () =>
    Promise.all(
      buttons.map(async (b) => {
        const r = await b.boundingBox();
        return { y: Math.round(r.y), inView: r.y >= 0 && r.y + r.height <= 680 };
      }),
    );
  const before = await place();
  assert.deepEqual(before.map((b) => b.inView), [true, true], "Cancel and Import inside the window");
  await buttons[1].click();
  await dialog.getByRole("alert").getByText("No holdings were found in the file.").waitFor();
  await saveShot(page, SUITE, "import-1040x680-voice-error");
  assert.deepEqual(await place(), before, "Cancel and Import, before and after the error");
  await clean(page, problems);
  await page.close();
});

// The ledger's column heads as drawn, in the page: each head's text, and each
// word of it that is broken across lines.
function ledgerHeads() {
  const range = document.createRange();
  return [...document.querySelectorAll(".portfolio__head [role='columnheader']")].map((head) => {
    const broken = [];
    const walker = document.createTreeWalker(head, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const m of node.data.matchAll(/[^\s\-\u2010-\u2014/]+[\-\u2010-\u2014/]?/g)) {
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width >= 1).map((r) => Math.round(r.top)));
        if (tops.size > 1) broken.push(m[0]);
      }
    }
    return { name: head.textContent.trim(), broken };
  });
}

test("the ledger's column heads break no word, however narrow the ledger: voice and the holding pane open, zoomed in", async () => {
  const { page, problems } = await open({
    picks: { bootstrap: "no-local-speech", secret_status: "nothing", "voice.sessionCreate": "local", "voice.sessionEnd": "ok", voice_live_prepare: "ok" },
    width: 1040,
  });
  await page.getByRole("button", { name: "Equities 3" }).waitFor();
  await page.getByRole("button", { name: "Wake Tarn" }).click();
  await page.getByRole("region", { name: "Voice mode" }).waitFor();
  await page.locator(".portfolio__rows .portfolio__row", { hasText: "RELIANCE" }).click();
  await page.getByRole("complementary", { name: "Holding" }).waitFor();
  const ledger = page.locator(".portfolio__ledger");
  // The heads at each density the narrowed ledger takes (the book's lines are the live tape's).
  const HEADS = { compact: ["HOLDING", "PRICE / DAY", "TAPE", "VALUE / GAIN"], tight: ["HOLDING", "PRICE / DAY", "VALUE / GAIN"] };
  // Each row: the window, and the zoom each press of Ctrl+= reaches there.
  const rows = [
    { size: [1040, 680], zooms: ["1.1", "1.2", "1.3", "1.4"] },
    { size: [1400, 900], zooms: ["1.5", "1.6", "1.7", "1.8", "1.9", "2"] },
  ];
  for (const { size, zooms } of rows) {
    await page.setViewportSize({ width: size[0], height: size[1] });
    for (const zoom of [null, ...zooms]) {
      if (zoom) {
        await page.keyboard.press("Control+Equal");
        await page.waitForFunction((z) => document.documentElement.style.getPropertyValue("--zoom") === z, zoom);
      }
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const density = await ledger.getAttribute("data-density");
      const at = `${size.join("×")} at zoom ${zoom ?? "as before"}, ${density} ledger ${Math.round((await ledger.boundingBox()).width)} px wide`;
      const heads = await page.evaluate(ledgerHeads);
      assert.ok(heads.length >= 3, `${at}: the heads are drawn`);
      assert.deepEqual(heads.filter((h) => h.broken.length > 0), [], `${at}: words broken across lines`);
      // A head too narrow for a word may show it cut, but its name stays whole.
      assert.deepEqual(heads.map((h) => h.name), HEADS[density], `${at}: the heads`);
      for (const name of HEADS[density]) assert.equal(await page.locator(".portfolio__head").getByRole("columnheader", { name, exact: true }).count(), 1, `${at}: the head named ${name}`);
    }
    await saveShot(page, SUITE, `ledger-heads-${size.join("x")}-voice-holding-zoomed`);
  }
  await page.keyboard.press("Control+0");
  await clean(page, problems);
  await page.close();
});

test("no holdings and failed states, and a 2,000-row book", async () => {
  const empty = await open({ picks: { "portfolio.overview": "empty" } });
  await text(empty.page, "No holdings yet").waitFor();
  await empty.page.getByRole("button", { name: "Connect a broker" }).waitFor();
  await clean(empty.page, empty.problems);
  await empty.page.close();

  const failed = await open({ picks: { "portfolio.overview": "failed" } });
  await failed.page.getByText("The price sources are not ready.").first().waitFor();
  await failed.page.getByRole("button", { name: "Retry" }).waitFor();
  await failed.page.close();

  const big = await open();
  await big.page.getByRole("button", { name: "Equities 3" }).waitFor();
  await big.page.evaluate(() => {
    const holdings = Array.from({ length: 2000 }, (_, i) => ({
      id: `b${i}`,
      symbol: `SYM${String(i).padStart(4, "0")}`,
      exchange: "NSE",
      currency: "INR",
      asset_class: "equity",
      qty: 1,
      price: 100 + i,
      market_value: 100 + i,
      price_source: "close",
    }));
    window.__TARN_FAKE__.operations["portfolio.overview"] = { status: 200, data: { holdings } };
  });
  await big.page.getByRole("button", { name: "Equities 2000" }).waitFor();
  const built = await big.page.locator(".portfolio__rows .portfolio__row").count();
  assert.ok(built > 0 && built < 200, `rows built for 2,000 holdings: ${built}`);
  await clean(big.page, big.problems);
  await big.page.close();
});

test("keyboard only: sort, select and open the dossier", async () => {
  const { page, problems } = await open();
  await page.getByRole("button", { name: "Equities 3" }).waitFor();
  await page.getByRole("button", { name: "Equities 3" }).focus();
  const tabTo = tabber(page);
  await tabTo("HOLDING");
  await page.keyboard.press("Enter");
  assert.deepEqual(await rowSymbols(page), ["TCS", "RELIANCE", "INFY"]);
  await tabTo("TCS");
  await page.keyboard.press("Space");
  await page.getByRole("complementary", { name: "Holding" }).waitFor();
  await page.keyboard.press("Control+Enter");
  await page.getByRole("group", { name: "Screen" }).getByRole("button", { name: "Research", pressed: true }).waitFor();
  await clean(page, problems);
  await page.close();
});

test("broker accounts: the list, the search with paging, and disconnect", async () => {
  const { page, problems } = await open({
    picks: { "brokers.connections": "zerodha", "brokers.search": "first-page", "portfolio.manualReview": "clear" },
  });
  await page.evaluate(() => {
    window.__TARN_FAKE__.answers.broker_disconnect = { ok: true };
  });
  await page.keyboard.press("Control+Comma");
  await page.locator(".settings__panes").getByRole("button", { name: /^Connections/ }).click();
  const section = page.getByTestId("broker-accounts");
  await section.getByText("AB1234 · connected").waitFor();
  await text(page, "Read-only. Tarn Agent reads holdings and never places an order.").waitFor();
  // Each connection's name starts at the section's text edge, as the lines above it do: no blank gap before it.
  const edges = await section.evaluate((el) => {
    const left = (node) => Math.round(node.getBoundingClientRect().left);
    const name = [...el.querySelectorAll("strong")].find((s) => s.textContent === "Zerodha main");
    return { text: left(el.querySelector("p")), name: left(name), list: left(name.closest("ul")), row: left(name.closest("li")) };
  });
  assert.deepEqual(edges, { text: edges.text, name: edges.text, list: edges.text, row: edges.text }, "Zerodha main lines up with the text above it");
  await saveShot(page, SUITE, "broker-list");

  await section.getByRole("button", { name: "Add a broker…" }).click();
  const search = page.getByRole("dialog", { name: "Add a broker" });
  await search.getByText("Connector preview", { exact: false }).or(search.getByText("API verification pending · CSV available")).first().waitFor();
  await search.getByText("2 matches").waitFor();
  await search.getByRole("searchbox").fill("zer");
  await page.waitForFunction(() =>
    window.__TARN_FAKE__.calls.some((c) => c.args?.operation === "brokers.search" && c.args.query.q === "zer" && c.args.query.cursor === "0"),
  );
  await saveShot(page, SUITE, "broker-search");
  await page.keyboard.press("Escape");
  await search.waitFor({ state: "detached" });

  const listReads = async () => (await calls(page)).filter((c) => c.args?.operation === "brokers.connections").length;
  const before = await listReads();
  await section.getByRole("button", { name: "Disconnect" }).click();
  await page.getByText("Removes the stored credentials for Zerodha main. Holdings already imported stay on this computer.").waitFor();
  await page.getByRole("dialog", { name: "Disconnect" }).getByRole("button", { name: "Disconnect" }).click();
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "broker_disconnect"));
  const sent = (await calls(page)).find((c) => c.cmd === "broker_disconnect");
  assert.deepEqual(sent.args, { connectionId: "conn-1" });
  await page.waitForFunction((n) => window.__TARN_FAKE__.calls.filter((c) => c.args?.operation === "brokers.connections").length > n, before);
  await clean(page, problems);
  await page.close();
});

test("offline: the held book stays, reads stop, and nothing that needs the core is offered", async () => {
  const { page, problems } = await open();
  await page.getByRole("button", { name: "Equities 3" }).waitFor();
  await emit(page, "core://status", { state: "stopped" });
  await page.getByRole("button", { name: "Import holdings…", disabled: true }).waitFor();
  const stopped = await overviewReads(page);
  await page.clock.runFor(10_000);
  assert.equal(await overviewReads(page), stopped, "no overview read while the core is stopped");
  assert.deepEqual(await rowSymbols(page), ["INFY", "RELIANCE", "TCS"], "the held book is still shown");
  await page.getByRole("button", { name: "Activity", exact: true }).click();
  await page.getByRole("button", { name: "Sync", exact: true, disabled: true }).waitFor();
  await saveShot(page, SUITE, "offline");

  await page.keyboard.press("Control+Comma");
  await page.locator(".settings__panes").getByRole("button", { name: /^Connections/ }).click();
  const section = page.getByTestId("broker-accounts");
  await section.getByText("Start the local engine to browse and connect brokers.").waitFor();
  assert.equal(await section.getByRole("button", { name: "Add a broker…" }).isDisabled(), true);
  await saveShot(page, SUITE, "broker-offline");
  await clean(page, problems);
  await page.close();
});

test("the chart's hero and every range; the index chart in points", async () => {
  const { page, problems } = await open();
  await page.getByRole("button", { name: "Equities 3" }).waitFor();
  await page.locator(".portfolio__rows .portfolio__row", { hasText: "RELIANCE" }).click();
  await page.getByRole("complementary", { name: "Holding" }).getByRole("button", { name: "Chart", exact: true }).click();
  const sheet = page.getByRole("dialog", { name: "RELIANCE" });
  const hero = sheet.getByLabel("Price", { exact: true });
  await hero.getByText("+34.63 today").waitFor();
  await hero.getByText("+1.20%").waitFor();
  await sheet.getByText("5-minute bars").waitFor();
  await useCase(page, "market.chart", "daily");
  for (const [range, days] of [["1M", "30"], ["3M", "90"], ["6M", "180"], ["1Y", "365"]]) {
    await sheet.getByRole("button", { name: range, exact: true }).click();
    await page.waitForFunction((d) => window.__TARN_FAKE__.calls.some((c) => c.args?.operation === "market.chart" && c.args.query.range === d), days);
  }
  await sheet.getByText("daily bars").waitFor();
  await sheet.getByRole("img", { name: /^22 points, up from / }).waitFor();
  assert.equal(await sheet.locator("svg path").count(), 1, "daily closes are one line");
  const asked = (await calls(page)).filter((c) => c.args?.operation === "market.chart").map((c) => c.args.query);
  assert.ok(asked.every((q) => q.benchmark === "1" && q.symbol === "RELIANCE"), "every range asks the benchmark");
  await saveShot(page, SUITE, "chart-1y");
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });
  // A visible control closes the sheet too.
  await page.getByRole("complementary", { name: "Holding" }).getByRole("button", { name: "Chart", exact: true }).click();
  const close = sheet.getByRole("button", { name: "Close", exact: true });
  assert.equal(await close.isVisible(), true, "the chart sheet shows its close control");
  await close.click();
  await sheet.waitFor({ state: "detached" });

  await page.getByRole("region", { name: "MARKETS" }).getByRole("button", { name: /^NIFTY 50/ }).click();
  const index = page.getByRole("dialog", { name: "NIFTY 50" });
  await index.getByText("+110.50 points today").waitFor();
  await index.getByText("INDEX", { exact: true }).waitFor();
  await clean(page, problems);
  await page.close();
});

test("activity Sync, dossier marks, a search with no match and comfortable rows", async () => {
  const { page, problems } = await open();
  await page.getByRole("button", { name: "Equities 3" }).waitFor();
  // The book's RELIANCE and TCS have dossiers in the list fixture.
  const row = (symbol) => page.locator(".portfolio__rows .portfolio__row", { hasText: symbol });
  await row("TCS").getByText("complete", { exact: false }).waitFor();
  await row("RELIANCE").getByText("in progress").waitFor();
  await page.getByRole("searchbox", { name: "Search holdings" }).fill("zzz");
  await text(page, "No holdings match “zzz”").waitFor();
  await page.getByRole("button", { name: "Clear search" }).click();
  await row("INFY").waitFor();
  await page.getByRole("button", { name: "Options" }).click();
  await page.getByRole("menuitem", { name: "Comfortable rows" }).click();
  await page.locator(".portfolio__ledger--comfortable").waitFor();
  await saveShot(page, SUITE, "ledger-comfortable");

  await page.getByRole("button", { name: "Activity", exact: true }).click();
  const section = page.getByRole("region", { name: "Activity" });
  await section.getByText("14 Dec 2026", { exact: true }).waitFor();
  await section.getByRole("button", { name: "Sync", exact: true }).click();
  await section.getByText("kite: trades older than today are not offered by the API").waitFor();
  const log = await calls(page);
  assert.deepEqual(
    log.filter((c) => c.args?.operation === "portfolio.syncActivity").map((c) => c.args.body),
    [{ venue: "kite" }],
    "every venue but the manual one",
  );
  assert.equal(log.filter((c) => c.args?.operation === "portfolio.activity").length, 2, "the first page read again after Sync");
  await clean(page, problems);
  await page.close();
});

test("keyboard only: the Import dialog and the chart sheet", async () => {
  const { page, problems } = await open({ picks: { "portfolio.manualReview": "required", import_csv: "holdings", "portfolio.syncCsv": "ok" } });
  await page.getByRole("button", { name: "Equities 3" }).waitFor();
  await page.getByRole("button", { name: "Equities 3" }).focus();
  const tabTo = tabber(page);
  await tabTo("Import holdings…");
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Import holdings" });
  await dialog.getByText("Choose the manual book to keep").waitFor();
  await tabTo("Choose CSV file…");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("[role='dialog'] textarea")?.value.includes("RELIANCE"));
  await tabTo("CSV text");
  await page.keyboard.press("End");
  await page.keyboard.type("INFY,NSE,3,1450,INR\n");
  // The book choice is one stop for Tab; the arrow keys move within it.
  const radio = dialog.getByRole("radio", { name: /^New sheet · 1 holding/ });
  await tabTo("Old sheet");
  await page.keyboard.press("ArrowDown");
  assert.equal(await radio.isChecked(), true);
  await useCase(page, "portfolio.manualReview", "clear");
  await tabTo("Keep selected book");
  await page.keyboard.press("Enter");
  await dialog.getByRole("button", { name: "Import", exact: true, disabled: false }).waitFor();
  await dialog.getByRole("button", { name: "Import", exact: true }).focus();
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  const csv = (await calls(page)).find((c) => c.args?.operation === "portfolio.syncCsv");
  assert.match(csv.args.body.csv, /INFY,NSE,3,1450,INR/);
  assert.equal(csv.args.body.label, "manual");

  await tabTo("RELIANCE");
  await page.keyboard.press("Enter");
  const drawer = page.getByRole("complementary", { name: "Holding" });
  await drawer.waitFor();
  await tabTo("Chart");
  await page.keyboard.press("Enter");
  const sheet = page.getByRole("dialog", { name: "RELIANCE" });
  await sheet.getByText("5-minute bars").waitFor();
  await tabTo("1W");
  await page.keyboard.press("Space");
  assert.equal(await sheet.getByRole("button", { name: "1W" }).getAttribute("aria-pressed"), "true");
  await tabTo("NIFTY 50");
  await page.keyboard.press("Space");
  await sheet.getByRole("img", { name: /points, (up|down) from 0\.00/ }).waitFor();
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });
  // Opened again, the sheet is left by Tab to its close control and Enter.
  await tabTo("Chart");
  await page.keyboard.press("Enter");
  await sheet.getByText("5-minute bars").waitFor();
  await tabTo("Close");
  await page.keyboard.press("Enter");
  await sheet.waitFor({ state: "detached" });
  await clean(page, problems);
  await page.close();
});

test("activity Sync reports each venue's outcome, and a double click sends one round", async () => {
  const rows = [
    { row: "a warning", pick: "warnings", line: "kite: trades older than today are not offered by the API" },
    { row: "a refusal", pick: "refused", line: "kite: The Kite session has expired. Connect again in Settings." },
  ];
  // A pointer double click lets the page draw between its clicks; two clicks
  // queued in one task (a busy page, a fast hand) do not.
  const doubles = [
    { way: "double click", press: (button) => button.dblclick() },
    { way: "two clicks in one task", press: (button) => button.evaluate((b) => (b.click(), b.click())) },
  ];
  for (const r of rows.flatMap((row) => doubles.map((d) => ({ ...row, ...d, row: `${row.row}, ${d.way}` })))) {
    const { page, problems } = await open({ picks: { "portfolio.syncActivity": r.pick } });
    await page.getByRole("button", { name: "Equities 3" }).waitFor();
    await page.getByRole("button", { name: "Activity", exact: true }).click();
    const section = page.getByRole("region", { name: "Activity" });
    await section.getByText("14 Dec 2026", { exact: true }).waitFor();
    const hold = await holdOperation(page, "portfolio.syncActivity");
    await r.press(section.getByRole("button", { name: "Sync", exact: true }));
    await page.waitForFunction(() => window.__held["portfolio.syncActivity"].count > 0);
    assert.equal(await hold.held(), 1, `${r.row}: one round while the first is in flight`);
    await hold.release();
    await section.getByRole("status").getByText(r.line, { exact: true }).waitFor();
    await section.getByRole("button", { name: "Sync", exact: true, disabled: false }).waitFor();
    const log = await calls(page);
    assert.equal(log.filter((c) => c.args?.operation === "portfolio.syncActivity").length, 1, `${r.row}: one venue, one request`);
    await saveShot(page, SUITE, `activity-sync-${r.pick}`);
    await clean(page, problems);
    await page.close();
  }
});
