// The evidence forms and the position calculators in Chromium with the fake
// host, answering from the test kit's fixtures: the list's inputs sheet with
// a value, a pasted document, a chosen PDF and a skip; the statements and
// macro sheets from a dossier's rail; the calculators; the empty and failed
// states; a keyboard-only pass. Each test fails on a policy violation,
// console error, page error or ACL refusal; screenshots go to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { answerResearchState, calls, clean, newDeskPage, scrollersBehind, showDesk, tabber, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-evidence-ipo";
const OPERATIONS = {
  "portfolio.overview": "holdings",
  "providers.capability": "one-warning",
  "research.valuation": "blocks",
  "market.levels": "year",
  "research.tripwireCheck": "nothing",
  "research.inputs": "pending",
  "research.inputSubmit": "saved",
  "fundamentals.statements": "preview",
  "research.macroSheet": "partial",
  "planning.catalog": "ops",
  "planning.compute": "reconcile",
};

const suite = servedSuite();

async function open({ operations = {} } = {}) {
  const { page, problems } = await newDeskPage(suite, { ...OPERATIONS, ...operations });
  const config = { list: fixture("research.state", "list").data, subjects: { RELIANCE: fixture("research.state", "reliance-done").data } };
  await answerResearchState(page, config);
  await showDesk(page, suite);
  return { page, problems };
}

const sentOf = async (page, operation) =>
  (await calls(page)).filter((c) => c.cmd === "core_request" && c.args.operation === operation).map((c) => c.args);
const card = (sheet, id) => sheet.locator(`[data-input='${id}']`);

test("the list's inputs sheet: a value, a pasted document, a chosen PDF and a skip", async () => {
  const { page, problems } = await open();
  await page.getByRole("button", { name: "Inputs (4)" }).click();
  const sheet = page.getByRole("dialog", { name: "Research inputs" });
  await sheet.getByText("Data the configured providers cannot fetch.", { exact: false }).waitFor();
  await card(sheet, "in-101").getByText("accepts: number").waitFor();
  await card(sheet, "in-102").getByText("accepts: pdf · text").waitFor();
  await saveShot(page, SUITE, "inputs-sheet");

  // A value the core refuses with a 400 body, then accepts.
  const value = card(sheet, "in-101");
  await value.getByRole("button", { name: "Answer" }).click();
  await value.getByLabel("Value").fill("1,250.5");
  await value.getByLabel("Source label (required)").fill("Shareholding pattern, Dec quarter");
  await value.getByLabel("As of (required)").fill("2026-02-30T10:00");
  await value.getByRole("button", { name: "Submit value" }).click();
  await value.getByText("A timestamp is required — a value without one is never accepted.").waitFor();
  assert.equal((await sentOf(page, "research.inputSubmit")).length, 0, "nothing sent for 30 February");
  await value.getByLabel("As of (required)").fill("2026-02-12T15:30");
  await useCase(page, "research.inputSubmit", "value-not-finite");
  await value.getByRole("button", { name: "Submit value" }).click();
  await value.getByText("The value must be a finite number.").waitFor();
  assert.equal(await value.getByLabel("Value").inputValue(), "1,250.5", "the value stays");
  await saveShot(page, SUITE, "inputs-refused");
  await useCase(page, "research.inputSubmit", "saved");
  await value.getByRole("button", { name: "Submit value" }).click();
  await value.getByText("Saved — receipt 9001 is kind=user_supplied forever.").waitFor();
  await value.getByText("Stored as operator-supplied with your source label.").waitFor();
  const [, sentValue] = await sentOf(page, "research.inputSubmit");
  assert.equal(sentValue.body.value, 1250.5);
  assert.equal(sentValue.body.mode, "value");
  assert.match(sentValue.body.as_of, /^2026-02-12T15:30:00[+-]\d\d:\d\d$/);

  // A pasted document.
  const doc = card(sheet, "in-102");
  await doc.getByRole("button", { name: "Answer" }).click();
  await doc.getByLabel("Paste text").fill("Segment, FY24\nBFSI, 31.2%\nRetail, 16.0%");
  await doc.getByLabel("Source label (required)").fill("Annual report FY24 p.40");
  await doc.getByRole("button", { name: "Submit document" }).click();
  await doc.getByText("Saved — receipt 9001 is kind=user_supplied forever.").waitFor();
  const pasted = (await sentOf(page, "research.inputSubmit")).at(-1).body;
  assert.equal(pasted.mode, "upload");
  assert.equal(pasted.text, "Segment, FY24\nBFSI, 31.2%\nRetail, 16.0%");

  // A chosen PDF, answered as stale.
  await useCase(page, "research.inputSubmit", "stale");
  const pdf = card(sheet, "in-103");
  await pdf.getByRole("button", { name: "Answer" }).click();
  await pdf.getByRole("button", { name: "Choose file" }).click();
  const bytes = Buffer.from("%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n");
  await pdf.getByLabel("Choose file").setInputFiles({ name: "prices.pdf", mimeType: "application/pdf", buffer: bytes });
  await pdf.getByText("prices.pdf").waitFor();
  await pdf.getByRole("button", { name: "Remove" }).waitFor();
  await pdf.getByLabel("Source label (required)").fill("Exchange bhavcopy extract");
  await pdf.getByRole("button", { name: "Submit document" }).click();
  await pdf.getByText("STALE: this price is 24+h old — beyond the 24h window. Verdicts built on it say so.").waitFor();
  const uploaded = (await sentOf(page, "research.inputSubmit")).at(-1).body;
  assert.equal(uploaded.filename, "prices.pdf");
  assert.equal(uploaded.content_base64, bytes.toString("base64"));

  // A skip.
  await useCase(page, "research.inputSubmit", "skipped");
  const skip = card(sheet, "in-104");
  await skip.getByRole("button", { name: "Skip" }).click();
  await skip.getByText("Skipped — the stage reports unknown rather than guessing.").waitFor();
  assert.deepEqual((await sentOf(page, "research.inputSubmit")).at(-1).body, { input_id: "in-104", mode: "skip" });
  await saveShot(page, SUITE, "inputs-answered");

  const before = (await sentOf(page, "research.inputs")).length;
  await sheet.getByRole("button", { name: "Done" }).click();
  await sheet.waitFor({ state: "detached" });
  await page.waitForFunction((n) => window.__TARN_FAKE__.calls.filter((c) => c.args?.operation === "research.inputs").length > n, before);
  await clean(page, problems);
  await page.close();
});

test("statements and macro from a dossier's rail", async () => {
  const { page, problems } = await open();
  await page.getByRole("list", { name: "Dossiers" }).locator("[data-subject='RELIANCE']").click();
  const rail = page.getByRole("complementary", { name: "Dossier rail" });
  await rail.getByRole("button", { name: "Statements" }).click();
  const statements = page.getByRole("dialog", { name: "Supply statements — RELIANCE" });
  const write = statements.getByRole("button", { name: "Write" });
  await statements.getByLabel("Statements (CSV)").fill("period,statement,totalRevenue,netIncome\nFY24,income,917000,69600\nFY23,income,876000,");
  await statements.getByLabel("Source label (required)").fill("FY24 annual report, standalone P&L, page 112");
  assert.equal(await write.isDisabled(), true, "no preview yet");
  await statements.getByRole("button", { name: "Preview" }).click();
  await statements.getByText("Preview — nothing has been written yet").waitFor();
  await statements.getByText("2024-03-31", { exact: true }).waitFor();
  await statements.getByText("Other Operating Income").waitFor();
  assert.equal(await write.isDisabled(), false);
  await saveShot(page, SUITE, "statements-preview");
  await useCase(page, "fundamentals.statements", "written");
  await write.click();
  await statements.getByText("Wrote 5 figure(s). 1 skipped as conflicts.").waitFor();
  await statements.getByText("beneish still misses: totalReceivables, depreciation").waitFor();
  const bodies = (await sentOf(page, "fundamentals.statements")).map((a) => a.body);
  assert.deepEqual(bodies.map((b) => [b.dry_run, b.symbol, b.currency]), [[true, "RELIANCE", "INR"], [false, "RELIANCE", "INR"]]);
  assert.equal(bodies[1].csv, bodies[0].csv, "the write sends the previewed text");
  await statements.getByRole("button", { name: "Done" }).click();
  await statements.waitFor({ state: "detached" });

  await rail.getByRole("button", { name: "Macro" }).click();
  const macro = page.getByRole("dialog", { name: "Macro sheet — RELIANCE" });
  await macro.getByLabel("Value 1").fill("6.50");
  await macro.getByRole("button", { name: "Add driver" }).click();
  await macro.getByLabel("Driver 2").selectOption("crr");
  await macro.getByLabel("Value 2").fill("4");
  await macro.getByLabel("Source host (required)").fill("  rbi.org.in ");
  await macro.getByLabel("Source label (required)").fill(" Monetary policy statement, Feb ");
  await macro.getByRole("button", { name: "Save sheet" }).click();
  await macro.getByText("Paste the sentence or table you read these figures in.", { exact: false }).waitFor();
  assert.equal((await sentOf(page, "research.macroSheet")).length, 0, "no source text, nothing sent");
  await macro.getByLabel("Paste the source text (required)").fill("The policy repo rate stays at 6.5 per cent; CRR at 4 per cent.");
  await macro.getByRole("button", { name: "Save sheet" }).click();
  await macro.getByText("Refused — these numbers were not found in the text you pasted").waitFor();
  await macro.getByText("repo_rate: 6.50 was not found in the source text").waitFor();
  await macro.getByText("Set: crr = 4").waitFor();
  await macro.getByText("Satisfies the required-source gate for: banks").waitFor();
  const [sent] = await sentOf(page, "research.macroSheet");
  assert.deepEqual(sent.body.drivers, { repo_rate: 6.5, crr: 4 });
  assert.equal(sent.body.source_host, "rbi.org.in");
  assert.equal(sent.body.source_label, "Monetary policy statement, Feb");
  assert.match(sent.body.as_of, /^\d{4}-\d\d-\d\d$/);
  await saveShot(page, SUITE, "macro-result");
  await clean(page, problems);
  await page.close();
});

test("the calculators: a result, a refusal and the core's other ops", async () => {
  const { page, problems } = await open();
  await page.getByRole("button", { name: "Sizing" }).click();
  const sheet = page.getByRole("dialog", { name: "Position calculators" });
  await sheet.getByText("ALSO ON THE CORE — READ-ONLY HERE").waitFor();
  await sheet.getByText("Value at risk (95%)", { exact: true }).waitFor();
  await sheet.getByRole("switch", { name: "Lite path (5% cap; no averaging down)" }).click();
  await sheet.getByLabel("Account").fill("1e5");
  // The dialog's top and its Compute button stay where the pointer left them when the result appears.
  const place = () =>
    sheet.evaluate((el) => ({
      top: Math.round(el.getBoundingClientRect().top),
      compute: Math.round([...el.querySelectorAll("button")].find((b) => b.textContent === "Compute").getBoundingClientRect().top),
    }));
  const before = await place();
  await sheet.getByRole("button", { name: "Compute" }).click();
  const result = sheet.getByRole("region", { name: "Result" });
  await result.getByText("binding constraint").waitFor();
  // Ids the core answers in are shown by their plain names.
  assert.equal(await result.locator("dt", { hasText: "binding constraint" }).locator("+ dd").textContent(), "Stop-based size");
  assert.deepEqual(await sheet.getByText(/\b[a-z0-9]+_[a-z0-9_]+\b/).allTextContents(), [], "no internal id shown");
  await result.getByText("12,500", { exact: true }).waitFor();
  assert.deepEqual(await place(), before, "the dialog's top and Compute, before and after the result");
  assert.equal(await result.getByText("max loss", { exact: true }).count(), 0, "excluded");
  const [first] = await sentOf(page, "planning.compute");
  assert.deepEqual(first.body, { op: "reconcile_size", account: 100000, risk_pct: 1, entry: 100, stop: 92, bear_loss_pct: 35, mode: "lite", averaging_down: false });
  await saveShot(page, SUITE, "calculators-result");
  await useCase(page, "planning.compute", "refused");
  await sheet.getByLabel("Stop / invalidation").fill("120");
  await sheet.getByLabel("Stop / invalidation").press("Enter");
  await sheet.getByRole("region", { name: "Refused" }).getByText("The stop must be below the entry for a long position.").waitFor();
  await saveShot(page, SUITE, "calculators-refused");
  await clean(page, problems);
  await page.close();
});

test("empty, failed and loading states", async () => {
  const { page, problems } = await open({ operations: { "research.inputs": "none", "planning.catalog": "failed" } });
  await page.getByRole("button", { name: "Inputs", exact: true }).click();
  const inputs = page.getByRole("dialog", { name: "Research inputs" });
  await inputs.getByText("No pending requests").waitFor();
  await inputs.getByText("Evidence requests appear here when a research stage needs a value or document that its providers cannot supply.").waitFor();
  await saveShot(page, SUITE, "inputs-empty");
  await useCase(page, "research.inputs", "failed");
  await inputs.getByRole("button", { name: "Done" }).click();
  await page.getByRole("button", { name: "Inputs", exact: true }).click();
  await inputs.getByText("Showing saved requests. The research store is busy.").waitFor();
  await inputs.getByRole("button", { name: "Retry" }).waitFor();
  await inputs.getByRole("button", { name: "Done" }).click();

  await page.getByRole("button", { name: "Sizing" }).click();
  const calc = page.getByRole("dialog", { name: "Position calculators" });
  await calc.getByText("Planning is not available.").waitFor();
  await useCase(page, "planning.catalog", "ops");
  await calc.getByRole("button", { name: "Retry" }).click();
  await calc.getByLabel("Calculator", { exact: true }).waitFor();
  await saveShot(page, SUITE, "calculators");
  await clean(page, problems);
  await page.close();
});

test("keyboard only: a value answer and a calculator run", async () => {
  const { page, problems } = await open();
  const tabTo = tabber(page);
  await page.getByRole("button", { name: "Inputs (4)" }).waitFor();
  await tabTo("Inputs (4)");
  await page.keyboard.press("Enter");
  const sheet = page.getByRole("dialog", { name: "Research inputs" });
  await sheet.getByText("Promoter shares pledged", { exact: false }).waitFor();
  await tabTo("Answer");
  await page.keyboard.press("Space");
  await card(sheet, "in-101").getByLabel("Value").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.closest("label")?.textContent?.trim()), "Value");
  await page.keyboard.type("42.5");
  await page.keyboard.press("Tab");
  await page.keyboard.type("Shareholding pattern");
  await tabTo("Submit value");
  await page.keyboard.press("Enter");
  await card(sheet, "in-101").getByText("Saved — receipt 9001 is kind=user_supplied forever.").waitFor();
  assert.equal((await sentOf(page, "research.inputSubmit"))[0].body.value, 42.5);
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });

  await tabTo("Sizing");
  await page.keyboard.press("Enter");
  const calc = page.getByRole("dialog", { name: "Position calculators" });
  await calc.getByLabel("Calculator", { exact: true }).waitFor();
  await tabTo("Compute");
  await page.keyboard.press("Enter");
  await calc.getByRole("region", { name: "Result" }).waitFor();
  assert.equal((await sentOf(page, "planning.compute")).length, 1);
  await clean(page, problems);
  await page.close();
});

test("at the smallest window with voice open, the calculators' result appears with Compute left where it was", async () => {
  const { page, problems } = await open({
    operations: { bootstrap: "no-local-speech", secret_status: "nothing", "voice.sessionCreate": "local", "voice.sessionEnd": "ok", voice_live_prepare: "ok" },
  });
  await page.setViewportSize({ width: 1040, height: 680 });
  await page.getByRole("button", { name: "Wake Tarn" }).click();
  await page.getByRole("region", { name: "Voice mode" }).waitFor();
  // The page behind, scrolled where it can be: the dialog stops it scrolling, and gives it back where it was.
  await page.evaluate(() => {
    for (const el of document.body.querySelectorAll("*")) if (el.scrollHeight > el.clientHeight + 1) el.scrollTop = 30;
  });
  const scrolled = await scrollersBehind(page);
  assert.ok(scrolled.length > 0, "boxes behind scroll before the dialog");
  await page.getByRole("button", { name: "Sizing" }).click();
  const sheet = page.getByRole("dialog", { name: "Position calculators" });
  await sheet.getByLabel("Account").fill("1e5");
  const held = await scrollersBehind(page);
  assert.deepEqual(held, [], "no box behind the dialog scrolls while it is open");
  const compute = sheet.getByRole("button", { name: "Compute" });
  const done = sheet.getByRole("button", { name: "Done" });
  // The sheet is as tall as what it holds: the result lengthens it downwards, Done going down with its foot, never out of the window.
  const place = async () => {
    const [box, button, foot] = await Promise.all([sheet.boundingBox(), compute.boundingBox(), done.boundingBox()]);
    return { top: Math.round(box.y), compute: Math.round(button.y), doneInView: foot.y >= 0 && foot.y + foot.height <= 680 };
  };
  const before = await place();
  assert.equal(before.doneInView, true, "Done inside the window before the result");
  await saveShot(page, SUITE, "calculators-1040x680-voice");
  await compute.click();
  await sheet.getByRole("region", { name: "Result" }).getByText("12,500", { exact: true }).waitFor();
  await saveShot(page, SUITE, "calculators-1040x680-voice-result");
  assert.deepEqual(await place(), before, "the dialog's top and Compute where they were, Done in the window, before and after the result");
  // Drawn over the voice card: Compute is what a press at its middle reaches.
  const reached = await compute.evaluate((b) => {
    const r = b.getBoundingClientRect();
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;
  });
  assert.equal(reached, true, "Compute under the pointer");
  await done.click();
  await sheet.waitFor({ state: "detached" });
  assert.deepEqual(await scrollersBehind(page), scrolled, "the boxes behind scroll again, from where they were");
  await clean(page, problems);
  await page.close();
});
