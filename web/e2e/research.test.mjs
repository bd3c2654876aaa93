// The research desk in Chromium with the fake host: a research core scripted
// in the page answers from the test kit's fixtures (the dossier list, each
// subject's read, and research.advance turn by turn). Opening from the
// picker and running to done, the dossier states, the empty and offline
// desk, a long list, a keyboard-only pass and one run in the Los Angeles
// zone. Each test fails on a policy violation, console error, page error or
// ACL refusal; screenshots of the main states go to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { calls, clean, emit, newDeskPage, showDesk, tabber, text, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-research";
const OPERATIONS = {
  "research.open": "created",
  "market.search": "reliance",
  "portfolio.overview": "holdings",
  "providers.capability": "one-warning",
  "research.valuation": "blocks",
  "market.levels": "year",
  "research.briefSuggest": "three",
  "research.briefSet": "ok",
  "research.inputs": "none",
  "research.tripwireCheck": "nothing",
  "research.refresh": "reopened",
  "research.restart": "ok",
  "research.redoStage": "ok",
  "research.audit": "ok",
  "research.report": "built",
};
const SUBJECTS = {
  RELIANCE: "reliance-new",
  HDFCBANK: "frozen",
  INFY: "lite",
  PAYTM: "prescreen-failed",
  ZOMATO: "no-brief",
  TCS: "reliance-done",
};

const data = (op, name) => fixture(op, name).data;

// The research core in the page: research.state by query, research.advance
// from a script whose steps may change a subject's read or hold the turn.
function researchCore(config) {
  const host = window.__TARN__;
  const state = {
    list: config.list,
    subjects: config.subjects,
    script: config.script,
    advances: [],
    held: null,
  };
  window.__RESEARCH__ = state;
  const answer = (data) => Promise.resolve([200, data]);
  const invoke = (cmd, args) => {
    if (cmd !== "core_request") return host.invoke(cmd, args);
    const { operation, query, body } = args || {};
    if (operation === "research.state") {
      window.__TARN_FAKE__.calls.push({ cmd, args, label: "main", refused: false });
      if (!query || !query.subject) return answer(state.list);
      const read = state.subjects[query.subject] || { dossier: null, error_code: "no_dossier" };
      return answer(query.detail === "cursor" ? { dossier: read.dossier } : read);
    }
    if (operation === "research.advance") {
      window.__TARN_FAKE__.calls.push({ cmd, args, label: "main", refused: false });
      state.advances.push(body);
      const step = state.script.shift() || { answer: { ok: true, next_action: "done" } };
      if (step.hold) {
        return new Promise((resolve) => {
          state.held = () => {
            if (step.subject) state.subjects[body.subject] = step.subject;
            resolve([200, step.answer]);
          };
        });
      }
      if (step.subject) state.subjects[body.subject] = step.subject;
      return step.error ? Promise.reject(step.error) : answer(step.answer);
    }
    return host.invoke(cmd, args);
  };
  Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: host.listen }), configurable: true });
}

const suite = servedSuite();

async function open({ list = data("research.state", "list"), subjects = {}, script = [], operations = {}, hold = [], timezone = null } = {}) {
  const { page, problems } = await newDeskPage(suite, { ...OPERATIONS, ...operations }, { hold });
  if (timezone) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setTimezoneOverride", { timezoneId: timezone });
  }
  const reads = Object.fromEntries(Object.entries({ ...SUBJECTS, ...subjects }).map(([s, c]) => [s, typeof c === "string" ? data("research.state", c) : c]));
  await page.addInitScript({ content: `(${researchCore.toString()})(${JSON.stringify({ list, subjects: reads, script })});` });
  await showDesk(page, suite);
  return { page, problems };
}

const operationsCalled = async (page) => (await calls(page)).filter((c) => c.cmd === "core_request").map((c) => c.args);
const list = (page) => page.getByRole("list", { name: "Dossiers" });

test("open a dossier from the picker, file the brief and run it to done", async () => {
  const turn = data("research.state", "reliance-turn");
  const done = data("research.state", "reliance-done");
  // Just created: the brief's sentence is there, its falsifiers not yet.
  const created = data("research.state", "reliance-new");
  const { page, problems } = await open({
    subjects: { RELIANCE: { ...created, brief: { ...created.brief, falsifiers: [] } } },
    script: [
      { answer: data("research.advance", "stage"), subject: turn },
      { answer: data("research.advance", "audit"), subject: turn, hold: true },
      { answer: data("research.advance", "done"), subject: done },
    ],
  });
  await text(page, "Select a dossier").waitFor();
  await text(page, "1 source warning").waitFor();

  await page.getByRole("button", { name: "New Research" }).click();
  const picker = page.getByRole("dialog", { name: "New research" });
  const box = picker.getByRole("combobox", { name: "Company or symbol" });
  await box.pressSequentially("r");
  await picker.getByText("Holdings you own", { exact: true }).waitFor();
  assert.deepEqual(await picker.getByRole("option").allTextContents(), ["RELIANCEReliance Industriesheld · zerodha", "TCSTata Consultancy Servicesheld"]);
  await box.pressSequentially("el");
  await picker.getByRole("option", { name: /RELINFRA/ }).waitFor();
  const searches = (await operationsCalled(page)).filter((a) => a.operation === "market.search");
  assert.deepEqual(searches.map((a) => a.query), [{ q: "rel", limit: "8" }], "one search for the typed text");
  await saveShot(page, SUITE, "picker");
  await box.press("Enter");

  // Created: the brief opens.
  const brief = page.getByRole("dialog", { name: "Before researching RELIANCE" });
  await brief.getByText("Retail EBITDA margin below 7%").waitFor();
  await brief.getByText("already failing the screen").waitFor();
  await saveShot(page, SUITE, "brief");
  // Each suggestion's box is its label's first part, on the same line and
  // just before its text; the written falsifier's field has a shown label.
  const boxes = await brief.evaluate((dialog) =>
    [...dialog.querySelectorAll("fieldset input[type=checkbox]")].map((box) => {
      const label = box.labels?.[0] ?? null;
      const text = label?.querySelector("span") ?? null;
      const b = box.getBoundingClientRect();
      const t = text?.getBoundingClientRect() ?? null;
      return {
        text: text?.textContent ?? null,
        width: Math.round(b.width),
        gap: t ? Math.round(t.left - b.right) : null,
        offCentre: t ? Math.round(Math.abs(t.top + t.height / 2 - (b.top + b.height / 2))) : null,
      };
    }),
  );
  assert.deepEqual(boxes.map((b) => b.text), ["Retail EBITDA margin below 7%", "Net debt rises two years running", "Jio ARPU flat for four quarters"], "each box has its own label");
  for (const b of boxes) {
    // A checkbox stretched across the row draws its mark in the middle of it.
    assert.ok(b.width <= 24, `${b.text}: the box is ${b.width}px wide`);
    assert.ok(b.gap >= 0 && b.gap <= 16, `${b.text}: the box ends ${b.gap}px before its text`);
    assert.ok(b.offCentre <= 4, `${b.text}: the box is ${b.offCentre}px off its text's line`);
  }
  const written = await brief.getByRole("textbox", { name: "Write a falsifier" }).evaluate((field) => {
    const label = field.labels?.[0];
    return label ? { text: label.textContent, shown: label.getBoundingClientRect().height > 0 } : null;
  });
  assert.deepEqual(written, { text: "Write a falsifier", shown: true }, "the written falsifier's field has a shown label");
  const third = brief.getByRole("checkbox", { name: "Jio ARPU flat for four quarters" });
  await brief.getByText("Jio ARPU flat for four quarters", { exact: true }).click();
  assert.equal(await third.isChecked(), true, "a click on the text ticks its box");
  await brief.getByText("Jio ARPU flat for four quarters", { exact: true }).click();
  assert.equal(await third.isChecked(), false, "a second click clears it");
  const file = brief.getByRole("button", { name: "File brief" });
  assert.equal(await file.isDisabled(), true, "no falsifier chosen");
  for (const c of ["Retail EBITDA margin below 7%", "Net debt rises two years running"]) await brief.getByLabel(c).check();
  await text(page, "2 of 3").waitFor();
  await brief.getByLabel("Write a falsifier").fill("Jio churn above 3% a month");
  await brief.getByLabel("Write a falsifier").press("Enter");
  await text(page, "3 of 3").waitFor();
  await file.click();
  await brief.waitFor({ state: "detached" });
  const filed = (await operationsCalled(page)).find((a) => a.operation === "research.briefSet");
  assert.deepEqual(filed.body.falsifiers, ["Retail EBITDA margin below 7%", "Net debt rises two years running", "Jio churn above 3% a month"]);
  assert.equal(filed.body.approved, true);
  const opened = (await operationsCalled(page)).find((a) => a.operation === "research.open");
  assert.deepEqual(opened.body, { subject: "RELIANCE", exchange: "NSE" });

  await text(page, "Ready to begin").waitFor();
  await page.getByRole("button", { name: "Start", exact: true }).click();
  await text(page, "Research in progress").waitFor();
  await page.getByRole("button", { name: "Stop" }).waitFor();
  await list(page).getByText("Running", { exact: true }).waitFor();
  await page.waitForFunction(() => window.__RESEARCH__.held !== null);
  await saveShot(page, SUITE, "running");
  await page.evaluate(() => window.__RESEARCH__.held());

  const sheet = page.getByRole("region", { name: "Verdict sheet" });
  await sheet.getByText("DOSSIER · REVISION 2").waitFor();
  await sheet.getByText("NSE  ·  ENERGY (nse)  ·  42 EVIDENCE ROWS  ·  1 OPERATOR-SUPPLIED FIELD", { exact: true }).waitFor();
  await sheet.getByText("72/100").waitFor();
  await sheet.getByText("9/9 STAGES").waitFor();
  const advances = await page.evaluate(() => window.__RESEARCH__.advances);
  assert.deepEqual(advances, Array(3).fill({ subject: "RELIANCE", dossier_id: "d-reliance" }), "three turns");
  await saveShot(page, SUITE, "verdict-sheet");

  const audit = page.getByRole("region", { name: "Final cross-stage audit" });
  await audit.getByText("An independent model read the filed stages in a fresh context, with no tools, and checked for contradictions.").waitFor();
  await audit.getByText("2 unusable findings discarded — each named a field this dossier does not have, or a number it does not contain.").waitFor();
  await audit.scrollIntoViewIfNeeded();
  await saveShot(page, SUITE, "audit-receipt");

  await page.locator("[data-stage='financials'] .stage-row__head").click();
  const stage = page.locator("[data-stage='financials']");
  await stage.getByText("12.3%", { exact: true }).waitFor();
  await stage.getByText("1,23,45,678.9", { exact: true }).waitFor();
  await stage.getByText("What the news did here").waitFor();
  assert.deepEqual(await stage.locator(".finding__label").allTextContents(), ["Net margin", "ROIC", "Accounting Flags", "Revenue", "What the news did here"]);
  await stage.scrollIntoViewIfNeeded();
  await saveShot(page, SUITE, "stage-expanded");
  await page.locator("[data-stage='industry'] .stage-row__head").click();
  await page.locator("[data-stage='industry']").getByText("Moderate (4)").waitFor();
  await page.locator("[data-stage='industry']").getByText("Weak (1)").waitFor();
  assert.equal(await stage.locator(".finding").count(), 0, "one row expanded at a time");

  // The actions: the news check (once by itself, then forced), Re-read, Restart.
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.args?.operation === "research.tripwireCheck"));
  await useCase(page, "research.tripwireCheck", "two-new");
  await page.getByRole("button", { name: "Check for news" }).click();
  await text(page, "Found 2 new items.").waitFor();
  const checks = (await operationsCalled(page)).filter((a) => a.operation === "research.tripwireCheck").map((a) => a.body.force);
  assert.deepEqual(checks, [false, true], "automatic once, then forced");
  await page.getByRole("button", { name: "Re-read the news" }).click();
  await text(page, "Reopened Catalysts & Monitorables, Synthesis & Verdict. Press Start to run them.").waitFor();
  await page.getByRole("button", { name: "Export", exact: true }).click();
  const exporting = page.getByRole("dialog", { name: "Export RELIANCE" });
  assert.equal(await exporting.getByRole("switch", { name: "Deliver via Telegram" }).getAttribute("aria-checked"), "false", "delivery off");
  await exporting.getByText("The PDF is written to the data directory only — nothing leaves this computer.").waitFor();
  await exporting.getByRole("button", { name: "Build PDF" }).click();
  await exporting.getByText("RELIANCE-r2.pdf · 243 KB · 14 pages").waitFor();
  await exporting.getByRole("button", { name: "Re-export" }).waitFor();
  const built = (await operationsCalled(page)).find((a) => a.operation === "research.report");
  assert.deepEqual(built.body, { subject: "RELIANCE", deliver: false });
  await exporting.getByRole("button", { name: "Done" }).click();
  await exporting.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Restart", exact: true }).click();
  const confirm = page.getByRole("dialog", { name: "Restart RELIANCE from stage 1?" });
  await confirm.getByRole("button", { name: "Restart" }).click();
  await confirm.waitFor({ state: "detached" });
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.args?.operation === "research.restart"));
  await clean(page, problems);
  await page.close();
});

test("frozen, lite, failed prescreen and briefless dossiers; filters and badges", async () => {
  const { page, problems } = await open();
  await list(page).getByText("HDFCBANK").waitFor();
  const badges = await list(page).locator(".research-badge").allTextContents();
  assert.deepEqual(badges, ["Not started", "Complete", "On hold", "Stage 3 of 9", "Not started", "Stage 1 of 9"]);
  await page.getByRole("button", { name: "Needs attention" }).click();
  assert.deepEqual(await list(page).locator(".dossier-row__subject").allTextContents(), ["HDFCBANK", "INFY"]);
  await page.getByRole("button", { name: "All", exact: true }).click();
  await page.getByRole("searchbox", { name: "Search dossiers" }).fill("bse");
  assert.deepEqual(await list(page).locator(".dossier-row__subject").allTextContents(), ["INFY"]);
  await page.getByRole("searchbox", { name: "Search dossiers" }).fill("");

  const cases = [
    ["HDFCBANK", ["On hold — a red-flag event happened after this research.", "RBI action on the bank's unsecured lending book.", "Regulator restricts new unsecured loans"], "frozen"],
    ["INFY", ["Lite Path — six of the nine stages were run; industry, management and catalysts were deliberately skipped. The required margin of safety is 10 points higher and confidence is capped at 60%. Run the full path before treating this as conviction."], "lite"],
    ["PAYTM", ["Fast-kill screen failed. Operating cash flow negative three years running; Auditor qualified FY24. The nine-stage gauntlet was not run.", "Some fast-kill checks could not be computed. Unavailable: Interest cover — no debt schedule"], "prescreen-failed"],
    ["ZOMATO", ["No decision brief. Stage 1 will not start until you say what you know that the price does not, and three things that would prove you wrong."], "no-brief"],
  ];
  for (const [subject, lines, shot] of cases) {
    await list(page).locator(`[data-subject='${subject}']`).click();
    const view = page.getByRole("article", { name: subject });
    for (const line of lines) await view.getByText(line, { exact: true }).waitFor();
    await saveShot(page, SUITE, shot);
  }
  await list(page).locator("[data-subject='HDFCBANK']").click();
  const frozen = page.getByRole("article", { name: "HDFCBANK" });
  await frozen.getByText("Frozen dossier", { exact: true }).waitFor();
  assert.equal(await frozen.getByRole("button", { name: "Resume" }).isDisabled(), true, "no run on a frozen dossier");
  assert.equal(await frozen.getByRole("button", { name: "Export" }).isDisabled(), true, "no export of a frozen dossier");

  // Right click: "Ask about this" puts the question in the chat.
  await list(page).locator("[data-subject='TCS']").click({ button: "right" });
  await page.getByRole("menuitem", { name: "Ask about this" }).click();
  await page.locator("[data-surface='chat']:not([hidden])").waitFor();
  await clean(page, problems);
  await page.close();
});

test("the empty desk, offline, and a 1,000-dossier list built in a window", async () => {
  const { page, problems } = await open({ list: data("research.state", "list-empty") });
  await text(page, "Open one from the list, or start New Research for a listed symbol.").waitFor();
  await saveShot(page, SUITE, "empty-desk");
  await emit(page, "core://status", { state: "stopped" });
  await text(page, "Engine offline. Saved dossiers stay readable; runs resume when it reconnects.").waitFor();
  await saveShot(page, SUITE, "offline");
  await clean(page, problems);
  await page.close();

  const many = { dossiers: Array.from({ length: 1000 }, (_, i) => ({ id: `d${i}`, subject: `SUBJ${String(i).padStart(4, "0")}`, exchange: "NSE", status: "open" })) };
  const long = await open({ list: many });
  await list(long.page).getByText("SUBJ0000").waitFor();
  const built = await list(long.page).locator(".dossier-row").count();
  assert.ok(built > 5 && built < 60, `rows built: ${built}`);
  // How far down row 500 sits depends on how many rows have been measured
  // (the window's height), so steer by the rows built until it is among them.
  const row500 = list(long.page).getByText("SUBJ0500");
  const rows = long.page.locator(".dossier-list__rows");
  await rows.evaluate((el) => el.scrollTo(0, 64 * 500));
  for (let tries = 0; tries < 20; tries++) {
    await long.page.waitForTimeout(250);
    const [first, last, top] = await rows.evaluate((el) => {
      const built = [...el.querySelectorAll("[data-index]")].map((row) => Number(row.getAttribute("data-index")));
      return [Math.min(...built), Math.max(...built), el.scrollTop];
    });
    if (first <= 500 && last >= 500) break;
    const target = first > 500 ? top - (first - 495) * 48 : top + (505 - last) * 48;
    await rows.evaluate((el, y) => el.scrollTo(0, y), target);
  }
  await row500.waitFor({ timeout: 10_000 }).catch(async () => {
    const where = await rows.evaluate((el) => [el.scrollTop, el.scrollHeight, el.querySelector("[data-index]")?.getAttribute("data-index")]);
    assert.fail(`row 500 not built; scrollTop, scrollHeight, first row: ${where}`);
  });
  assert.ok((await list(long.page).locator(".dossier-row").count()) < 60, "still a window after scrolling");
  await clean(long.page, long.problems);
  await long.page.close();
});

test("keyboard only: the list, the picker, the brief, Start and Stop, the rail", async () => {
  const sourced = { ...data("research.state", "reliance-new"), sources_used: [{ id: "indianapi", name: "Indian API" }] };
  const { page, problems } = await open({
    operations: { "research.open": "existing" },
    subjects: { RELIANCE: sourced },
    script: [{ answer: data("research.advance", "stage"), hold: true }],
  });
  await list(page).getByText("ZOMATO").waitFor();
  const tabTo = tabber(page, 60);
  await tabTo("ZOMATO");
  await page.keyboard.press("Enter");
  await page.getByRole("article", { name: "ZOMATO" }).waitFor();
  await tabTo("Write it");
  await page.keyboard.press("Space");
  const brief = page.getByRole("dialog", { name: "Before researching ZOMATO" });
  await brief.waitFor();
  await page.keyboard.press("Escape");
  await brief.waitFor({ state: "detached" });

  await tabTo("New Research");
  await page.keyboard.press("Enter");
  await page.keyboard.type("rel");
  await page.getByRole("option", { name: /RELINFRA/ }).waitFor();
  // Keys pressed while an input method composes belong to it, not to the list.
  const combo = page.getByRole("combobox", { name: "Company or symbol" });
  await combo.dispatchEvent("compositionstart");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await combo.dispatchEvent("compositionend");
  assert.equal(await page.getByRole("option", { selected: true }).textContent(), "RELIANCEReliance IndustriesNSE", "highlight unmoved");
  assert.equal((await operationsCalled(page)).filter((a) => a.operation === "research.open").length, 0, "nothing opened");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  await page.getByRole("article", { name: "RELIANCE" }).waitFor();
  const opened = (await operationsCalled(page)).find((a) => a.operation === "research.open");
  assert.deepEqual(opened.body, { subject: "RELIANCE", exchange: "BSE" }, "the highlighted second row");
  // The BSE request meets the NSE dossier: the subject warning stays until acknowledged.
  const warning = page.getByRole("dialog", { name: "Subject warning" });
  await warning.getByText("This saved dossier uses NSE. The requested BSE listing did not change its exchange or revision.").waitFor();
  await page.keyboard.press("Tab");
  await tabTo("Acknowledge");
  await page.keyboard.press("Enter");
  await warning.waitFor({ state: "detached" });

  await tabTo("Start");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Stop" }).waitFor();
  await tabTo("Stop");
  await page.keyboard.press("Space");
  await text(page, "Research stopped").waitFor();
  const cancels = (await calls(page)).filter((c) => c.cmd === "cancel_core_request");
  const advance = (await operationsCalled(page)).find((a) => a.operation === "research.advance");
  assert.deepEqual(cancels.map((c) => c.args), [{ requestId: advance.requestId }], "Stop cancels the turn's request");

  await tabTo("Edit");
  await page.keyboard.press("Enter");
  // The filed brief's three falsifiers are all among the suggestions: ticked.
  const edit = page.getByRole("dialog", { name: "Before researching RELIANCE" });
  await edit.getByText("3 of 3", { exact: true }).waitFor();
  const ticked = await edit.getByRole("checkbox").evaluateAll((boxes) => boxes.filter((b) => b.checked).length);
  assert.equal(ticked, 3, "the filed falsifiers ticked");
  assert.equal(await edit.getByRole("button", { name: "File brief" }).isDisabled(), false);
  await tabTo("Write a falsifier");
  await page.keyboard.type("Jio churn above 3% a month");
  await page.keyboard.press("Enter");
  await tabTo("Remove “Jio churn above 3% a month”");
  await edit.getByText("4 of 3", { exact: true }).waitFor();
  await saveShot(page, SUITE, "brief-edit");
  await page.keyboard.press("Enter");
  await edit.getByText("3 of 3", { exact: true }).waitFor();
  await page.keyboard.press("Escape");
  await tabTo("Indian API");
  await page.keyboard.press("Enter");
  await page.locator("[data-surface='settings']").waitFor();
  const workspace = await page.evaluate(() => JSON.parse(localStorage.getItem("tarnagent.ui")).state.settingsPane);
  assert.equal(workspace, "plugins");
  await clean(page, problems);
  await page.close();
});

test("in the Los Angeles zone the filed date is still India's", async () => {
  const { page, problems } = await open({
    subjects: { TCS: "reliance-done" },
    operations: { "research.valuation": "refused" },
    timezone: "America/Los_Angeles",
  });
  assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), "America/Los_Angeles");
  await list(page).locator("[data-subject='TCS']").click();
  const sheet = page.getByRole("region", { name: "Verdict sheet" });
  // 1789000000 is 2026-09-10 00:26:40 UTC, 05:56 in India, and still 9 September in Los Angeles.
  await sheet.getByText("FILED 10 SEP 2026").waitFor();
  await page.getByRole("region", { name: "Since this research was filed" }).getByText("Last checked 10 Sep 2026, 06:56 IST").waitFor();

  // A valuation the core refused: its text and Retry, and no read again by itself.
  const card = page.getByRole("group", { name: "Valuation calculations" });
  await card.getByText("The core could not return valuation blocks. Retry the read.", { exact: true }).waitFor();
  const valuations = async () => (await operationsCalled(page)).filter((a) => a.operation === "research.valuation").length;
  await page.waitForTimeout(1500);
  assert.equal(await valuations(), 1, "not retried by itself");
  await card.getByRole("button", { name: "Retry" }).click();
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.filter((c) => c.args?.operation === "research.valuation").length === 2);
  await clean(page, problems);
  await page.close();
});

// The boxes of a dossier's columns and cards that are drawn over one another,
// what sticks out of its column, the text that runs past its own card's
// border, and the width that scrolls sideways: none at any window size.
function dossierClashes() {
  const main = document.querySelector(".dossier__main");
  const rail = document.querySelector(".dossier__rail");
  const side = document.querySelector("[data-surface='research'] .research__side");
  const cards = (column) => [
    ...column.children,
    ...column.querySelectorAll(".scorecard__cell, .facts dt, .facts dd, .rail-card > *, .verdict__mast > *"),
  ];
  const named = (el) => `${el.className || el.tagName.toLowerCase()} "${(el.textContent || "").trim().slice(0, 30)}"`;
  const boxes = [side, main, rail, ...cards(main), ...cards(rail)]
    .filter((el) => el && el.getClientRects().length > 0)
    .map((el) => ({ el, r: el.getBoundingClientRect() }))
    .filter(({ r }) => r.width > 0 && r.height > 0);
  const overlaps = [];
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (w > 1 && h > 1) overlaps.push(`${named(a.el)} over ${named(b.el)}`);
    }
  }
  const outside = [];
  for (const column of [main, rail]) {
    const c = column.getBoundingClientRect();
    for (const el of cards(column)) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.left < c.left - 1 || r.right > c.right + 1)) outside.push(named(el));
    }
  }
  // Each line of text of a card, measured as drawn, inside that card's border box.
  const spills = [];
  for (const card of [...main.querySelectorAll(".scorecard__cell, .rail-card"), ...rail.querySelectorAll(".scorecard__cell, .rail-card")]) {
    const c = card.getBoundingClientRect();
    if (c.width === 0) continue;
    const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim() || node.parentElement.closest("details:not([open]) > :not(summary)")) continue;
      // A value cut with an ellipsis is held by its box: what the box does not show is put away, not spilled.
      const held = getComputedStyle(node.parentElement);
      if (held.textOverflow === "ellipsis" && held.overflowX !== "visible") {
        const box = node.parentElement.getBoundingClientRect();
        if (box.left >= c.left - 1 && box.right <= c.right + 1) continue;
      }
      const range = document.createRange();
      range.selectNodeContents(node);
      const past = [...range.getClientRects()].some((r) => r.width > 0 && (r.left < c.left - 1 || r.right > c.right + 1));
      if (past) spills.push(`"${node.textContent.trim().slice(0, 30)}" past ${named(card)}`);
    }
  }
  // A box that scrolls sideways, with the innermost boxes that reach past its right edge.
  const scrollers = [document.documentElement, document.querySelector("[data-surface='research'] .research__main")]
    .filter((el) => el.scrollWidth > el.clientWidth + 1)
    .map((el) => {
      const edge = el.getBoundingClientRect().left + el.clientWidth + 1;
      const wide = [...el.querySelectorAll("*")].filter(
        (d) => d.getBoundingClientRect().right > edge && ![...d.children].some((c) => c.getBoundingClientRect().right > edge),
      );
      return `${el.className || el.tagName}: ${el.scrollWidth} > ${el.clientWidth}, past its edge: ${wide.slice(0, 3).map(named).join(", ")}`;
    });
  return { overlaps, outside, spills, scrollers };
}

test("a completed dossier's cards are never drawn over one another and hold their text, at the smallest window and with voice open", async () => {
  const sizes = [
    { row: "the smallest window", width: 1040, height: 680, voice: false, shot: "dossier-1040x680" },
    { row: "the smallest window with voice open", width: 1040, height: 680, voice: true, shot: "dossier-1040x680-voice" },
    { row: "the default window with voice open", width: 1320, height: 840, voice: true, shot: "dossier-1320x840-voice" },
  ];
  for (const { row, width, height, voice, shot } of sizes) {
    const { page, problems } = await open({
      operations: {
        bootstrap: "no-local-speech",
        secret_status: "nothing",
        "voice.sessionCreate": "local",
        "voice.sessionEnd": "ok",
        voice_live_prepare: "ok",
      },
    });
    await page.setViewportSize({ width, height });
    await list(page).locator("[data-subject='TCS']").click();
    await page.getByRole("region", { name: "Verdict sheet" }).getByText("72/100").waitFor();
    await page.getByRole("group", { name: "Valuation calculations" }).waitFor();
    if (voice) {
      await page.getByRole("button", { name: "Wake Tarn" }).click();
      await page.getByRole("region", { name: "Voice mode" }).waitFor();
    }
    // Two frames: the layout has settled after the last change.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await saveShot(page, SUITE, shot);
    const { overlaps, outside, spills, scrollers } = await page.evaluate(`(${dossierClashes.toString()})()`);
    assert.deepEqual(overlaps, [], `${row}: boxes drawn over one another`);
    assert.deepEqual(outside, [], `${row}: boxes sticking out of their column`);
    assert.deepEqual(spills, [], `${row}: text running past its card`);
    assert.deepEqual(scrollers, [], `${row}: sideways scrolling`);
    await page.locator(".dossier__rail").scrollIntoViewIfNeeded();
    await saveShot(page, SUITE, `${shot}-rail`);
    await clean(page, problems);
    await page.close();
  }
});

test("the brief dialog keeps its top while falsifiers are added and removed", async () => {
  const { page, problems } = await open({ operations: { "research.open": "existing" } });
  await list(page).locator("[data-subject='ZOMATO']").click();
  await page.getByRole("button", { name: "Write it" }).click();
  const brief = page.getByRole("dialog", { name: "Before researching ZOMATO" });
  await brief.getByText("Retail EBITDA margin below 7%").waitFor();
  // The dialog's top and its File brief: neither moves as the content changes.
  const top = () =>
    brief.evaluate((el) => {
      const file = [...el.querySelectorAll("button")].find((b) => b.textContent === "File brief");
      return { dialog: Math.round(el.getBoundingClientRect().top), fileBrief: Math.round(file.getBoundingClientRect().top) };
    });
  const opened = await top();
  const field = brief.getByLabel("Write a falsifier");
  const tops = [];
  for (const written of ["Delivery take rate below 20%", "Quick commerce losses widen", "Food delivery GOV growth under 15%"]) {
    await field.fill(written);
    await field.press("Enter");
    await brief.getByRole("button", { name: `Remove “${written}”` }).waitFor();
    tops.push(await top());
  }
  await saveShot(page, SUITE, "brief-three-written");
  for (const written of ["Delivery take rate below 20%", "Quick commerce losses widen"]) {
    // The next Remove must not slide under the pointer: the one pressed goes, and only it.
    await brief.getByRole("button", { name: `Remove “${written}”` }).click();
    await brief.getByRole("button", { name: `Remove “${written}”` }).waitFor({ state: "detached" });
    tops.push(await top());
  }
  assert.deepEqual(tops, Array(5).fill(opened), "the dialog's top and File brief, after each change");
  assert.deepEqual(await brief.getByRole("list", { name: "Written falsifiers" }).getByRole("listitem").allTextContents(), ["Food delivery GOV growth under 15%Remove"]);
  await clean(page, problems);
  await page.close();
});

test("with voice open at the smallest window, a modal dialog and its backdrop lie over the voice card", async () => {
  const { page, problems } = await open({
    operations: { bootstrap: "no-local-speech", secret_status: "nothing", "voice.sessionCreate": "local", "voice.sessionEnd": "ok", voice_live_prepare: "ok" },
  });
  await page.setViewportSize({ width: 1040, height: 680 });
  await page.getByRole("button", { name: "Wake Tarn" }).click();
  const card = page.getByRole("region", { name: "Voice mode" });
  await card.waitFor();
  await page.getByRole("button", { name: "New Research" }).click();
  const picker = page.getByRole("dialog", { name: "New research" });
  await picker.getByRole("combobox", { name: "Company or symbol" }).pressSequentially("rel");
  await picker.getByRole("option", { name: /RELIANCE/ }).first().waitFor();
  await picker.getByRole("combobox", { name: "Company or symbol" }).press("Enter");
  const brief = page.getByRole("dialog", { name: "Before researching RELIANCE" });
  await brief.getByRole("button", { name: "File brief" }).waitFor();
  await saveShot(page, SUITE, "brief-1040x680-voice");
  // What is drawn at each control's middle and right end, and at the voice card's middle.
  const covered = await page.evaluate(() => {
    const dialog = document.querySelector("[role=dialog][aria-modal=true]");
    const scrim = dialog.parentElement;
    const out = [];
    for (const el of dialog.querySelectorAll("button, input, textarea")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      const name = (el.getAttribute("aria-label") || el.textContent || el.name || el.type).trim().slice(0, 30);
      for (const [where, x] of [["middle", r.left + r.width / 2], ["right end", r.right - 3]]) {
        const y = Math.min(r.top + r.height / 2, window.innerHeight - 1);
        const top = document.elementFromPoint(x, y);
        if (!top || !dialog.contains(top)) out.push(`${name} (${where}): under ${top ? top.className || top.tagName : "nothing"}`);
      }
    }
    const v = document.querySelector(".voice-card").getBoundingClientRect();
    const over = document.elementFromPoint(v.left + v.width / 2, v.top + v.height / 2);
    if (over !== scrim && !dialog.contains(over)) out.push(`the voice card's middle: ${over.className || over.tagName} drawn over the backdrop`);
    return out;
  });
  assert.deepEqual(covered, [], "controls of the dialog drawn under another layer");
  await clean(page, problems);
  await page.close();
});

test("the side column keeps its width of 372 in both modes, at both sizes, with voice open or not", async () => {
  const { page, problems } = await open({
    operations: { bootstrap: "no-local-speech", secret_status: "nothing", "voice.sessionCreate": "local", "voice.sessionEnd": "ok", voice_live_prepare: "ok" },
  });
  const widths = [];
  for (const [width, height] of [
    [1400, 900],
    [1040, 680],
  ]) {
    await page.setViewportSize({ width, height });
    for (const voice of [false, true]) {
      if (voice) {
        await page.getByRole("button", { name: "Wake Tarn" }).click();
        await page.getByRole("region", { name: "Voice mode" }).waitFor();
      }
      for (const mode of ["IPOs", "Stocks"]) {
        await page.getByRole("group", { name: "Research type" }).getByRole("button", { name: mode, exact: true }).click();
        const side = page.locator("[data-surface='research'] .research__side");
        await side.waitFor();
        const drawn = Math.round((await side.boundingBox()).width);
        widths.push(`${mode} at ${width}×${height}${voice ? " with voice open" : ""}: ${drawn}`);
      }
      if (voice) await page.getByRole("button", { name: "Close voice mode" }).click();
    }
  }
  assert.deepEqual(
    widths,
    widths.map((w) => w.replace(/\d+$/, "372")),
    "the side column's drawn width",
  );
  await saveShot(page, SUITE, "side-column-1040x680");
  await clean(page, problems);
  await page.close();
});
