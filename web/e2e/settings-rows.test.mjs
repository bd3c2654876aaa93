// The rows of Settings' lists in Chromium with the fake host, as drawn: a
// note a row gains goes below its buttons and leaves its text its width, and
// a list of rows draws no markers, no indent and no blank band of its own.
// Each test fails on a policy violation, console error, page error or ACL
// refusal; screenshots go to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { clean, newDeskPage, showDesk, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-settings";
const PICKS = {
  "research.state": "list",
  "research.inputs": "none",
  "providers.capability": "one-warning",
  "portfolio.state": "two-manual",
  "portfolio.manualReview": "clear",
  "brokers.connections": "zerodha",
  "brokers.search": "first-page",
  secret_status: "nothing",
  kite_status: "none",
  open_external: "ok",
};
// The smallest window the host opens, and a wide one, where a row has room
// for a short note beside its buttons.
const SIZES = [
  [1040, 680],
  [1600, 900],
];

const suite = servedSuite();

/** The desk at `size` with Settings open on the pane titled `title`. */
async function openPane(size, title) {
  const { page, problems } = await newDeskPage(suite, PICKS);
  await page.setViewportSize({ width: size[0], height: size[1] });
  await showDesk(page, suite);
  await page.keyboard.press("Control+Comma");
  await page.locator(".settings__panes").getByRole("button", { name: new RegExp(`^${title}`) }).click();
  await page.locator(".settings__detail h2", { hasText: title }).waitFor();
  return { page, problems };
}

test("Support: a Write… no program took says why below the row's buttons, and its address keeps its width", async () => {
  for (const size of SIZES) {
    const at = size.join("×");
    const { page, problems } = await openPane(size, "Support");
    const write = page.getByRole("button", { name: "Write to bugs@tarnagent.invalid" });
    const row = page.getByRole("listitem").filter({ has: write });
    const addressWidth = () => row.locator(".stack").evaluate((el) => el.getBoundingClientRect().width);
    const before = await addressWidth();
    await useCase(page, "open_external", "no-opener");
    await write.click();
    const note = row.getByRole("alert");
    await note.waitFor();
    assert.equal(await note.textContent(), fixture("open_external", "no-opener").reject, at);
    await saveShot(page, SUITE, `support-write-no-mail-${size.join("x")}`);
    const boxes = await row.evaluate((li) => {
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { top: Math.round(r.top), bottom: Math.round(r.bottom) };
      };
      return {
        note: box(li.querySelector("[role='alert']")),
        buttons: [...li.querySelectorAll(":scope > button")].map((b) => ({ name: b.textContent, ...box(b) })),
      };
    });
    for (const b of boxes.buttons)
      assert.ok(boxes.note.top >= b.bottom, `${at}: the note (top ${boxes.note.top}) lies below ${b.name} (bottom ${b.bottom})`);
    assert.equal(await addressWidth(), before, `${at}: the address keeps the width it had before the note`);
    await clean(page, problems);
    await page.close();
  }
});

/**
 * What a list of rows draws of its own: markers, an indent before its rows
 * (against the text edge `edge` of the box around it) and blank bands
 * above, below or inside it.
 */
function listFaults(list, edge) {
  const faults = [];
  const s = getComputedStyle(list);
  const r = list.getBoundingClientRect();
  const rows = [...list.children];
  if (rows.length === 0) return ["the list has no rows"];
  const textEdge = Math.round(edge.getBoundingClientRect().left);
  for (const li of rows) {
    const l = getComputedStyle(li);
    if (l.display.includes("list-item") && l.listStyleType !== "none") faults.push(`a row draws a ${l.listStyleType} marker`);
    const left = Math.round(li.getBoundingClientRect().left);
    if (left !== textEdge) faults.push(`a row starts at ${left}, the text above at ${textEdge}`);
  }
  for (const side of ["Top", "Bottom"])
    if (parseFloat(s[`margin${side}`]) !== 0) faults.push(`a blank band of ${s[`margin${side}`]} at the list's ${side.toLowerCase()}`);
  const first = rows[0].getBoundingClientRect();
  const last = rows.at(-1).getBoundingClientRect();
  if (Math.round(first.top - r.top) !== 0) faults.push(`a blank band of ${first.top - r.top}px above the first row`);
  if (Math.round(r.bottom - last.bottom) !== 0) faults.push(`a blank band of ${r.bottom - last.bottom}px below the last row`);
  return faults;
}

test("Connections: the broker lists draw no markers, no indent and no blank band, in the section and in the search", async () => {
  for (const size of SIZES) {
    const at = size.join("×");
    const { page, problems } = await openPane(size, "Connections");
    const section = page.getByTestId("broker-accounts");
    await section.getByText("AB1234 · connected").waitFor();
    const connections = section.getByRole("list", { name: "Broker connections" });
    const textEdge = section.locator("p").first();
    await saveShot(page, SUITE, `broker-list-${size.join("x")}`);
    assert.deepEqual(await connections.evaluate(listFaults, await textEdge.elementHandle()), [], `${at}: connections`);

    await section.getByRole("button", { name: "Add a broker…" }).click();
    const search = page.getByRole("dialog", { name: "Add a broker" });
    await search.getByText("2 matches").waitFor();
    const brokers = search.getByRole("list", { name: "Brokers" });
    const label = search.getByText("Search by broker, legal name or registration ID");
    await saveShot(page, SUITE, `broker-search-${size.join("x")}`);
    assert.deepEqual(await brokers.evaluate(listFaults, await label.elementHandle()), [], `${at}: the search`);
    await page.keyboard.press("Escape");
    await search.waitFor({ state: "detached" });
    await clean(page, problems);
    await page.close();
  }
});
