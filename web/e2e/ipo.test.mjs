// The IPOs and System audit modes of the research desk in Chromium with the
// fake host: a core scripted in the page answers ipo.state per offering and
// the analysis' chat turns; the other operations answer from the test kit's
// fixtures. Search → candidate → offering view, a two-turn analysis that
// ends idle, the audit, the loading, empty and failed states, and a
// keyboard-only opening. Each test fails on a policy violation, console
// error, page error or ACL refusal; screenshots go to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { calls, clean, newDeskPage, showDesk, text, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-evidence-ipo";
const OPERATIONS = {
  "research.state": "list",
  "research.inputs": "none",
  "providers.capability": "one-warning",
  "ipo.current": "listed",
  "ipo.list": "saved",
  "ipo.discover": "found",
  "ipo.open": "opened",
  "ipo.refresh": "ok",
  "ipo.restart": "ok",
  "research.calibration": "audit",
  "research.checklist": "tcs",
};
const data = (op, name) => fixture(op, name).data;

// The IPO core in the page: ipo.state by offering id; each chat.send takes
// the next script step, which may replace the offering's read or hold the
// turn until window.__IPO__.release(); operations named in `held` wait
// until window.__IPO__.releaseHeld().
function ipoCore(config) {
  const host = window.__TARN__;
  const state = { reads: config.reads, script: config.script, turns: [], release: null, waiting: [], held: config.held };
  window.__IPO__ = state;
  state.releaseHeld = () => {
    state.held = [];
    for (const go of state.waiting.splice(0)) go();
  };
  const invoke = (cmd, args) => {
    if (cmd !== "core_request") return host.invoke(cmd, args);
    const { operation, query, body } = args || {};
    const own = operation === "ipo.state" || operation === "chat.send";
    if (!own && !state.held.includes(operation)) return host.invoke(cmd, args);
    window.__TARN_FAKE__.calls.push({ cmd, args, label: "main", refused: false });
    if (state.held.includes(operation)) {
      return new Promise((resolve) => state.waiting.push(resolve)).then(() => (own ? invoke(cmd, args) : host.invoke(cmd, args)));
    }
    if (operation === "ipo.state") {
      const read = state.reads[query.offering_id];
      return Promise.resolve([200, read || { ok: false, detail: "no such offering" }]);
    }
    state.turns.push(body);
    const step = state.script.shift() || {};
    const answer = () => {
      if (step.read) state.reads[step.id] = step.read;
      return [200, { ok: true, reply: "filed", session_id: "default" }];
    };
    if (step.hold) return new Promise((resolve) => (state.release = () => resolve(answer())));
    return Promise.resolve(answer());
  };
  Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: host.listen }), configurable: true });
}

const suite = servedSuite();

async function open({ operations = {}, reads = { "ipo-aurora": data("ipo.state", "full") }, script = [], held = [] } = {}) {
  const { page, problems } = await newDeskPage(suite, { ...OPERATIONS, ...operations }, { answers: { open_external: null } });
  await page.addInitScript({ content: `(${ipoCore.toString()})(${JSON.stringify({ reads, script, held })});` });
  await showDesk(page, suite);
  return { page, problems };
}

const operationsCalled = async (page) => (await calls(page)).filter((c) => c.cmd === "core_request").map((c) => c.args);
const mode = (page, name) => page.getByRole("group", { name: "Research type" }).getByRole("button", { name, exact: true }).click();

test("search, a candidate, and the offering view's sections", async () => {
  const { page, problems } = await open();
  await mode(page, "IPOs");
  await text(page, "Select an IPO").waitFor();
  const current = page.getByRole("list", { name: "Current IPOs" });
  await current.getByText("Aurora Cables Limited").waitFor();
  await current.getByText("Official record").waitFor();
  await page.getByText(/^NSE · /).waitFor();
  const saved = page.getByRole("list", { name: "Saved IPO research" });
  assert.deepEqual(await saved.locator(".ipo-row__name").allTextContents(), ["Aurora Cables Limited", "Heron Logistics"], "saved false is hidden");
  await saved.getByText("Issue 2026-12-10 → 2026-12-14 · Listing 2026-12-17").waitFor();
  await saved.getByText("Schedule not yet verified").waitFor();

  const box = page.getByRole("searchbox", { name: "Issuer or IPO name" });
  await box.fill("  Aurora  ");
  await box.press("Enter");
  const results = page.getByRole("list", { name: "Discovery results" });
  await results.getByText("Kestrel Foods").waitFor();
  await text(page, "Unavailable sources: bse_calendar, gmp_provider").waitFor();
  await text(page, "One registry answered from its cache.").waitFor();
  const discover = (await operationsCalled(page)).filter((a) => a.operation === "ipo.discover");
  assert.deepEqual(discover.map((a) => a.body), [{ query: "Aurora" }], "trimmed search text");
  const kestrel = results.locator("[data-candidate='sme-kestrel']");
  assert.equal(await kestrel.getByText("Official record").count(), 0, "a look-alike domain is no official record");
  await kestrel.getByText("SME · NSE EMERGE/BSE SME · Announced").waitFor();
  await saveShot(page, SUITE, "ipo-search");

  const aurora = results.locator("[data-candidate='ipo-aurora']");
  await aurora.getByText("Official record").waitFor();
  await aurora.getByText("CIN U31300MH2009PLC194021").waitFor();
  await aurora.getByRole("button", { name: "Open official offering record" }).click();
  await aurora.getByRole("button", { name: "Open Aurora Cables Limited" }).click();
  const view = page.locator("[data-offering='ipo-aurora']");
  await view.getByRole("heading", { name: "Aurora Cables Limited" }).waitFor();
  const opened = (await operationsCalled(page)).find((a) => a.operation === "ipo.open");
  assert.equal(opened.body.query, "Aurora Cables Limited");
  assert.equal(opened.body.candidate.exchange_segment, "NSE, BSE");
  assert.equal(opened.body.candidate.official_url, "https://www1.nseindia.com/offer/aurora-rhp.pdf");

  await view.getByText("Research-only analysis. It does not provide a Subscribe/Skip instruction or place an order.").waitFor();
  await view.getByText("2 / 9 filed").waitFor();
  const facts = await view.locator(".ipo-section[aria-label='Offer terms & timeline'] .ipo-fact").allTextContents();
  assert.deepEqual(facts, [
    "PRICE BAND₹412–₹434",
    "ISSUE SIZE₹1,250.5 cr",
    "FRESH ISSUE₹800 cr",
    "FACE VALUE₹10",
    "LOT SIZE34",
    "REGISTRARLink Intime India",
    "CLOSES2026-12-14",
    "LISTING2026-12-17",
  ]);
  await view.getByText("Date pending").waitFor();
  await view.getByRole("button", { name: "p.212 ↗" }).waitFor();
  await view.getByText("+18.46%").waitFor();
  await view.getByText("not comparable").waitFor();
  await view.getByText(/confidence 70%/).waitFor();
  await view.getByText("Earnings basis: FY26 restated, normalised").waitFor();
  const pe = await view.locator(".ipo-section[aria-label='Price-band valuation'] .ipo-fact").allTextContents();
  assert.deepEqual(pe.slice(3), ["P/E · LOW22.64x", "P/E · HIGH23.85x"]);
  await view.getByText("GMP excluded").waitFor();
  await view.getByText("Exchange-reported demand is a market signal, not evidence of business quality.").waitFor();
  await view.getByText("Unofficial grey market — not an exchange market").waitFor();
  await view.getByText("No reviewed GMP provider observation is available. This is an explicit abstention, not a zero premium.").waitFor();
  await view.getByText("Valuation: Fair at the upper band.").waitFor();
  await view.getByText(/Verification not recorded/).waitFor();
  await view.getByText("Promoter pledge data not yet filed.").waitFor();
  assert.equal(await view.getByRole("button", { name: /Unsafe link/ }).count(), 0, "an unsafe evidence link is plain text");
  await view.getByRole("button", { name: "NSE issue page ↗" }).click();
  const external = (await calls(page)).filter((c) => c.cmd === "open_external").map((c) => c.args.url);
  assert.deepEqual(external, ["https://www1.nseindia.com/offer/aurora-rhp.pdf", "https://www.nseindia.com/ipo/aurora"]);
  await page.locator(".research__main").evaluate((el) => el.scrollTo(0, 0));
  await saveShot(page, SUITE, "offering-view");
  await clean(page, problems);
  await page.close();
});

test("a two-turn analysis goes idle when the cursor stops moving", async () => {
  const turn1 = data("ipo.state", "turn-1");
  const { page, problems } = await open({
    reads: { "ipo-aurora": data("ipo.state", "turn-0") },
    script: [{ id: "ipo-aurora", read: turn1, hold: true }, { id: "ipo-aurora", read: turn1 }],
  });
  await mode(page, "IPOs");
  await page.getByRole("list", { name: "Saved IPO research" }).getByRole("button", { name: /Aurora Cables Limited/ }).click();
  const view = page.locator("[data-offering='ipo-aurora']");
  await view.getByText("0 / 9 filed").waitFor();
  await view.getByRole("button", { name: "Run Analysis" }).click();
  await view.getByText("0 / 9 filed · Stage 1 · Identity & timeline · turn 1").waitFor();
  await view.getByRole("button", { name: "Stop" }).waitFor();
  await page.waitForFunction(() => window.__IPO__.release !== null);
  await saveShot(page, SUITE, "ipo-analysis-running");
  await page.evaluate(() => window.__IPO__.release());
  await view.getByRole("button", { name: "Run Analysis" }).waitFor();
  await page.locator("[data-offering='ipo-aurora'][data-run-state='idle']").waitFor();
  await view.getByText("1 / 9 filed").waitFor();
  const turns = await page.evaluate(() => window.__IPO__.turns);
  const message =
    "Continue the IPO research dossier for Aurora Cables Limited (offering_id ipo-aurora) from its current stage. Open it first if it does not exist yet. Do not start over.";
  assert.deepEqual(turns, [{ message, session_id: "default" }, { message, session_id: "default" }], "two turns");
  assert.equal(await view.locator("[role='alert']").count(), 0, "no error");

  await view.getByRole("button", { name: "Refresh state" }).click();
  await view.getByRole("button", { name: "Restart" }).click();
  const confirm = page.getByRole("dialog", { name: "Restart IPO analysis?" });
  await confirm.getByText("Starts a new dossier revision at stage 1. The prior revision remains stored.").waitFor();
  await confirm.getByRole("button", { name: "Restart" }).click();
  await confirm.waitFor({ state: "detached" });
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.args?.operation === "ipo.restart"));
  const actions = (await operationsCalled(page)).filter((a) => a.operation === "ipo.refresh" || a.operation === "ipo.restart");
  assert.deepEqual(actions.map((a) => [a.operation, a.body]), [["ipo.refresh", { offering_id: "ipo-aurora" }], ["ipo.restart", { offering_id: "ipo-aurora" }]]);
  await clean(page, problems);
  await page.close();
});

test("the system audit: calibration and the checklist", async () => {
  const { page, problems } = await open();
  await mode(page, "System audit");
  const calibration = page.getByRole("region", { name: "Calibration" });
  await calibration.getByText("How stored scores compare with later outcomes. Read-only analysis.").waitFor();
  await calibration.getByText("Band A beat band C by 17.6 points over twelve months.").waitFor();
  const bands = await calibration.getByRole("table", { name: "By band" }).locator("tbody tr").allTextContents();
  assert.deepEqual(bands, ["A9+14.2%+11.0%", "B14+6.4%+5.1%", "C18-3.4%-2.2%"]);
  await calibration.getByRole("table", { name: "By margin of safety" }).getByText("Not met").waitFor();
  await calibration.getByText("120 screened · 31 killed · kill rate 25.8%").waitFor();
  await calibration.getByRole("button", { name: "Run audit" }).click();
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.filter((c) => c.args?.operation === "research.calibration").length === 2);
  const reads = (await operationsCalled(page)).filter((a) => a.operation === "research.calibration");
  assert.deepEqual(reads.map((a) => a.query), [{ min_sample: "3" }, { min_sample: "3" }]);

  const checklist = page.getByRole("region", { name: "Appendix B checklist" });
  await checklist.getByRole("textbox", { name: "Subject (e.g. TCS)" }).fill("TCS");
  await checklist.getByRole("textbox", { name: "Subject (e.g. TCS)" }).press("Enter");
  await checklist.getByText("Answered 2/3").waitFor();
  await checklist.getByText(/Total questions 4/).waitFor();
  const items = await checklist.getByRole("list", { name: "Checklist questions" }).locator("li").allTextContents();
  assert.deepEqual(items.map((t) => t.replace(/^.*— /, "")), ["answered", "answered", "unanswered · management", "N/A"]);
  assert.ok(items[2].startsWith("#3 "), items[2]);
  const asked = (await operationsCalled(page)).filter((a) => a.operation === "research.checklist");
  assert.deepEqual(asked.map((a) => a.query), [{ subject: "TCS" }]);
  await saveShot(page, SUITE, "system-audit");
  await clean(page, problems);
  await page.close();
});

test("loading, empty and failed states", async () => {
  const loading = await open({ held: ["ipo.current", "ipo.list", "ipo.state"] });
  await mode(loading.page, "IPOs");
  await text(loading.page, "Reading current public issues").waitFor();
  await text(loading.page, "Loading IPO dossiers").waitFor();
  await saveShot(loading.page, SUITE, "ipo-loading");
  await loading.page.evaluate(() => window.__IPO__.releaseHeld());
  await loading.page.getByRole("list", { name: "Current IPOs" }).getByText("Aurora Cables Limited").waitFor();
  await clean(loading.page, loading.problems);
  await loading.page.close();

  const empty = await open({ operations: { "ipo.current": "empty", "ipo.list": "empty", "ipo.discover": "no-match" } });
  await mode(empty.page, "IPOs");
  await text(empty.page, "No issue is open or announced right now. Closed issues are never listed here.").waitFor();
  await text(empty.page, "No saved IPOs").waitFor();
  await text(empty.page, "Search for an announced or filed issue above. Opening a verified candidate creates its IPO workspace.").waitFor();
  await empty.page.getByRole("searchbox", { name: "Issuer or IPO name" }).fill("Nothing Ltd");
  await empty.page.getByRole("button", { name: "Discover" }).click();
  await text(empty.page, "No verified match").waitFor();
  await text(empty.page, "Try the issuer's full legal name. No IPO was created from an ambiguous or empty result.").waitFor();
  await saveShot(empty.page, SUITE, "ipo-empty");
  await clean(empty.page, empty.problems);
  await empty.page.close();

  const failed = await open({
    operations: { "ipo.current": "warned", "ipo.list": "failed", "ipo.discover": "refused", "ipo.open": "refused", "research.calibration": "thin", "research.checklist": "failed" },
    reads: {},
  });
  await mode(failed.page, "IPOs");
  await text(failed.page, "The exchange's issue calendar did not answer; showing nothing rather than stale issues.").waitFor();
  assert.equal(await text(failed.page, "No issue is open or announced right now. Closed issues are never listed here.").count(), 0, "a warning is not the empty state");
  await text(failed.page, "list read failed").waitFor();
  await useCase(failed.page, "ipo.current", "failed");
  await failed.page.getByRole("button", { name: "Refresh current IPOs" }).click();
  await text(failed.page, "registry unreachable").waitFor();
  await failed.page.getByRole("searchbox", { name: "Issuer or IPO name" }).fill("Aurora");
  await failed.page.getByRole("button", { name: "Discover" }).click();
  await text(failed.page, "The IPO registry is not reachable right now.").waitFor();
  await failed.page.evaluate(() => window.__TARN_FAKE__.operations["ipo.discover"] = { status: 200, data: { ok: true, candidates: [{ name: "Aurora Cables Limited" }] } });
  await failed.page.getByRole("button", { name: "Discover" }).click();
  await failed.page.getByRole("button", { name: "Open Aurora Cables Limited" }).click();
  await text(failed.page, "The candidate is not verified against an official record.").waitFor();
  await failed.page.evaluate(() => window.__TARN_FAKE__.operations["ipo.open"] = { status: 200, data: { ok: true, offering_id: "ipo-gone" } });
  await failed.page.getByRole("button", { name: "Open Aurora Cables Limited" }).click();
  await text(failed.page, "IPO unavailable").waitFor();
  await text(failed.page, "The offering could not be found in the local IPO registry. Return to IPO search or retry the read.").waitFor();
  await failed.page.getByRole("button", { name: "Retry" }).click();
  await saveShot(failed.page, SUITE, "ipo-failed");
  await mode(failed.page, "System audit");
  await text(failed.page, "Only 2 verdicts have an outcome yet; 3 are needed per band.").waitFor();
  await failed.page.getByRole("textbox", { name: "Subject (e.g. TCS)" }).fill("NOPE");
  await failed.page.getByRole("button", { name: "Answer" }).click();
  await text(failed.page, "no dossier for NOPE").waitFor();
  await clean(failed.page, failed.problems);
  await failed.page.close();
});

test("keyboard only: an IPO opened from the search", async () => {
  const { page, problems } = await open();
  await page.locator("[data-surface='research'] .research").waitFor();
  const focusedText = () => page.evaluate(() => (document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent || "").trim());
  const tabTo = async (name) => {
    for (let i = 0; i <= 80; i++) {
      if ((await focusedText()) === name) return;
      await page.keyboard.press("Tab");
    }
    assert.fail(`Tab never reached ${name}`);
  };
  await tabTo("IPOs");
  await page.keyboard.press("Enter");
  await tabTo("Issuer or IPO name");
  await page.keyboard.type("Aurora");
  await page.keyboard.press("Enter");
  await page.getByRole("list", { name: "Discovery results" }).waitFor();
  await tabTo("Open Aurora Cables Limited");
  await page.keyboard.press("Space");
  await page.locator("[data-offering='ipo-aurora']").getByRole("heading", { name: "Aurora Cables Limited" }).waitFor();
  const opened = (await operationsCalled(page)).filter((a) => a.operation === "ipo.open");
  assert.equal(opened.length, 1);
  await clean(page, problems);
  await page.close();
});

test("the restated financials in a card too narrow for their columns: each row a block of labelled cells, every word whole", async () => {
  const { page, problems } = await open();
  await page.setViewportSize({ width: 1400, height: 900 });
  await mode(page, "IPOs");
  const box = page.getByRole("searchbox", { name: "Issuer or IPO name" });
  await box.fill("Aurora");
  await box.press("Enter");
  await page.getByRole("list", { name: "Discovery results" }).getByRole("button", { name: "Open Aurora Cables Limited" }).click();
  const card = page.locator(".ipo-section[aria-label='Restated financial statements']");
  await card.locator("table").waitFor();
  // The card as a narrow column draws it.
  await card.evaluate((el) => (el.style.width = "14rem"));
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const drawn = await card.evaluate((c) => {
    const table = c.querySelector("table");
    const cr = c.getBoundingClientRect();
    const out = [];
    if (table.closest("[data-stacked]") === null) out.push("drawn as a table");
    const t = table.getBoundingClientRect();
    if (t.right > cr.right + 1) out.push(`runs past its card (${Math.round(t.right)} > ${Math.round(cr.right)})`);
    const range = document.createRange();
    const walk = document.createTreeWalker(table, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      for (const m of node.data.matchAll(/[^\s\-\u2010-\u2014/·]+/g)) {
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        if (new Set([...range.getClientRects()].filter((r) => r.width >= 1).map((r) => Math.round(r.top))).size > 1) out.push(`"${m[0]}" broken`);
      }
    }
    return out;
  });
  assert.deepEqual(drawn, []);
  await saveShot(page, SUITE, "offering-financials-narrow");
  await clean(page, problems);
  await page.close();
});
