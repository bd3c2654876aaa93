// Dialogs whose content changes under the pointer, in Chromium with the fake
// host: the dialog's top and its action row stay where the user left them
// when a read finishes, a preview, a result or suggestions appear, and the
// result is in view; at two window sizes. Each test fails on a policy
// violation, console error, page error or ACL refusal.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { answerResearchState, clean, frames, holdOperation, newDeskPage, showDesk, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-shell";
const PICKS = {
  "research.inputs": "none",
  "research.open": "existing",
  "research.valuation": "blocks",
  "research.tripwireCheck": "nothing",
  "research.report": "built",
  "providers.capability": "one-warning",
  "market.levels": "year",
  "market.search": "reliance",
  "fundamentals.statements": "preview",
  "portfolio.overview": "holdings",
  "portfolio.state": "two-manual",
  "portfolio.manualReview": "clear",
  "portfolio.syncCsv": "ok",
  import_csv: "holdings",
  secret_status: "stored",
  kite_status: "none",
  broker_credential_status: "two-with-cleanup",
  gateway_values: "telegram",
  "gateway.state": "telegram-and-unknown",
};

const suite = servedSuite();

async function open([width, height] = [1040, 680], picks = PICKS) {
  const { page, problems } = await newDeskPage(suite, picks, { answers: { open_external: null } });
  const config = { list: fixture("research.state", "list").data, subjects: { RELIANCE: fixture("research.state", "reliance-done").data } };
  await answerResearchState(page, config);
  await page.setViewportSize({ width, height });
  await showDesk(page, suite);
  return { page, problems };
}

/** Where the dialog's top and each of its action row's buttons are drawn (px, rounded), after the layout settles. */
const places = (dialog) =>
  dialog.evaluate(
    (el) =>
      new Promise((resolve) =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const row = el.querySelector(".dialog__actions");
            const buttons = Object.fromEntries([...(row?.querySelectorAll("button") ?? [])].map((b, i) => [`button ${i + 1}`, Math.round(b.getBoundingClientRect().top)]));
            resolve({ top: Math.round(el.getBoundingClientRect().top), ...buttons });
          }),
        ),
      ),
  );

/** Whether the text is drawn where the user sees it: in the window, and nothing (the action row, the fold) over its middle. */
const inView = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + Math.min(r.width / 2, 40);
    const y = r.top + r.height / 2;
    if (y < 0 || y > innerHeight) return false;
    const hit = document.elementFromPoint(x, y);
    return hit !== null && (el.contains(hit) || hit.contains(el));
  });

const dossierOpen = async (page) => {
  await page.getByRole("list", { name: "Dossiers" }).locator("[data-subject='RELIANCE']").click();
  await page.getByRole("complementary", { name: "Dossier rail" }).waitFor();
};

/** The manual-book review the CSV sheet reads, held until its row lets it answer. */
let reviewRead = null;

// Each row: how the dialog is opened, the changes made in it (each with what
// shows it is done), and what must be in view after the last.
const ROWS = [
  {
    row: "Supply statements: Preview, then Write",
    open: async (page) => {
      await dossierOpen(page);
      await page.getByRole("complementary", { name: "Dossier rail" }).getByRole("button", { name: "Statements" }).click();
      const dialog = page.getByRole("dialog", { name: "Supply statements — RELIANCE" });
      await dialog.getByLabel("Statements (CSV)").fill("period,statement,totalRevenue,netIncome\nFY24,income,917000,69600\nFY23,income,876000,");
      await dialog.getByLabel("Source label (required)").fill("FY24 annual report, standalone P&L, page 112");
      return dialog;
    },
    changes: [
      async (page, dialog) => {
        await dialog.getByRole("button", { name: "Preview" }).click();
        await dialog.getByText("Preview — nothing has been written yet").waitFor();
      },
      async (page, dialog) => {
        await useCase(page, "fundamentals.statements", "written");
        await dialog.getByRole("button", { name: "Write" }).click();
        await dialog.getByText("Wrote 5 figure(s). 1 skipped as conflicts.").waitFor();
      },
    ],
    result: (dialog) => dialog.getByText("Wrote 5 figure(s). 1 skipped as conflicts."),
  },
  {
    row: "Export: Build PDF, and Re-export where Build PDF was",
    open: async (page) => {
      await dossierOpen(page);
      await page.locator("[data-surface='research']").getByRole("button", { name: "Export", exact: true }).click();
      return page.getByRole("dialog", { name: "Export RELIANCE" });
    },
    changes: [
      async (page, dialog) => {
        await dialog.getByRole("button", { name: "Build PDF" }).click();
        await dialog.getByRole("button", { name: "Re-export" }).waitFor();
      },
    ],
    result: (dialog) => dialog.getByText("RELIANCE-r2.pdf · 243 KB · 14 pages"),
  },
  {
    row: "New research: typing brings suggestions",
    open: async (page) => {
      await page.getByRole("button", { name: "New Research" }).click();
      return page.getByRole("dialog", { name: "New research" });
    },
    changes: [
      async (page, dialog) => {
        await dialog.getByRole("combobox", { name: "Company or symbol" }).pressSequentially("r");
        await dialog.getByText("Holdings you own", { exact: true }).waitFor();
      },
      async (page, dialog) => {
        await dialog.getByRole("combobox", { name: "Company or symbol" }).pressSequentially("el");
        await dialog.getByRole("option", { name: /RELINFRA/ }).waitFor();
      },
    ],
    result: (dialog) => dialog.getByRole("option", { name: /RELINFRA/ }),
  },
  {
    row: "Settings' Import holdings (CSV): the review read, a file chosen, then imported twice",
    open: async (page) => {
      // The review is read while the sheet is open: the sheet opens over its "checking" line.
      reviewRead = await holdOperation(page, "portfolio.manualReview");
      await page.keyboard.press("Control+Comma");
      await page.locator(".settings__panes").getByRole("button", { name: /^Connections/ }).click();
      await page.getByRole("button", { name: "Replace CSV…" }).click();
      const dialog = page.getByRole("dialog", { name: "Import holdings (CSV)" });
      await dialog.getByText("Checking saved manual books…", { exact: true }).waitFor();
      return dialog;
    },
    changes: [
      async (page, dialog) => {
        await reviewRead.release();
        await dialog.getByText("Checking saved manual books…", { exact: true }).waitFor({ state: "detached" });
      },
      async (page, dialog) => {
        await dialog.getByRole("button", { name: "Choose CSV file…" }).click();
        await dialog.getByText("PREVIEW · holdings.csv").waitFor();
      },
      async (page, dialog) => {
        await dialog.getByRole("button", { name: "Import", exact: true }).click();
        await dialog.getByText("Imported 1 holding(s).", { exact: true }).waitFor();
      },
      // The same file again: it replaces the manual holdings once more, and
      // its line, the same words, is seen to be new: a new line that lights
      // up as it comes.
      async (page, dialog) => {
        await dialog.getByRole("status").evaluate((el) => (el.dataset.before = "1"));
        await dialog.getByRole("button", { name: "Import", exact: true }).click();
        await page.waitForFunction(() => window.__TARN_FAKE__.calls.filter((c) => c.args?.operation === "portfolio.syncCsv").length === 2);
        const line = dialog.getByText("Imported 1 holding(s).", { exact: true });
        await line.waitFor();
        const seen = await line.evaluate((el) => ({ same: el.dataset.before === "1", lit: el.getAnimations().some((a) => a.playState === "running") }));
        assert.deepEqual(seen, { same: false, lit: true }, "the second import's line is drawn anew and lights up");
      },
    ],
    result: (dialog) => dialog.getByText("Imported 1 holding(s).", { exact: true }),
  },
];

for (const size of [[1040, 680], [1400, 900]]) for (const r of ROWS) {
  test(`a dialog stays put at ${size.join("×")}: ${r.row}`, async () => {
    const { page, problems } = await open(size);
    const dialog = await r.open(page);
    await dialog.waitFor();
    const seen = [await places(dialog)];
    for (const change of r.changes) {
      await change(page, dialog);
      seen.push(await places(dialog));
    }
    await saveShot(page, SUITE, `steady-${size.join("x")}-${r.row.split(":")[0].toLowerCase().replace(/[^a-z]+/g, "-")}`);
    // Within a pixel: a box of a fractional height may round either way.
    for (const [i, at] of seen.entries()) {
      const moved = Object.keys(seen[0]).filter((k) => !(Math.abs(at[k] - seen[0][k]) <= 1));
      assert.deepEqual(moved, [], `${r.row}: after change ${i}, ${JSON.stringify(seen)}`);
    }
    assert.equal(await inView(r.result(dialog)), true, `${r.row}: the result is in view`);
    await r.after?.(dialog);
    await clean(page, problems);
    await page.close();
  });
}

// A new user owns nothing: New research opens with its field alone, and the
// suggestions typing brings are room it never had. They show whole below the
// field, the dialog's top and the field where they were, Cancel in the window.
for (const size of [[1040, 680], [1400, 900]]) {
  test(`New research with no holdings at ${size.join("×")}: the suggestions show below the field`, async () => {
    const at = `no holdings at ${size.join("×")}`;
    const { page, problems } = await open(size, { ...PICKS, "portfolio.overview": "empty" });
    await page.getByRole("button", { name: "New Research" }).click();
    const dialog = page.getByRole("dialog", { name: "New research" });
    const field = dialog.getByRole("combobox", { name: "Company or symbol" });
    await field.waitFor();
    const where = () =>
      dialog.evaluate((el) => ({ top: Math.round(el.getBoundingClientRect().top), field: Math.round(el.querySelector("input").getBoundingClientRect().top) }));
    const before = await where();
    await field.pressSequentially("rel");
    await dialog.getByRole("option", { name: /RELINFRA/ }).waitFor();
    await frames(page);
    await saveShot(page, SUITE, `new-research-no-holdings-${size.join("x")}`);
    assert.deepEqual(await where(), before, `${at}: the dialog's top and its field, before and after the suggestions`);
    const options = await dialog.getByRole("option").all();
    assert.equal(options.length, 3, `${at}: three suggestions`);
    for (const [i, option] of options.entries()) assert.equal(await inView(option), true, `${at}: suggestion ${i + 1} is drawn where the user sees it`);
    assert.equal(await inView(dialog.getByRole("button", { name: "Cancel" })), true, `${at}: Cancel in the window`);
    await clean(page, problems);
    await page.close();
  });
}

test("a dialog taller than the window keeps its action row at its foot while its body scrolls", async () => {
  const { page, problems } = await open();
  await page.setViewportSize({ width: 1040, height: 420 });
  const dialog = await ROWS[0].open(page);
  await ROWS[0].changes[0](page, dialog);
  const foot = () =>
    dialog.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const row = el.querySelector(".dialog__actions").getBoundingClientRect();
      return { scrolls: el.scrollHeight > el.clientHeight, rowInBox: row.top >= box.top && row.bottom <= box.bottom + 1, atFoot: Math.round(box.bottom - row.bottom) };
    });
  const before = await foot();
  assert.equal(before.scrolls, true, "the dialog is taller than its box");
  await dialog.evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
  const middle = await foot();
  await dialog.evaluate((el) => el.scrollTo(0, 0));
  const top = await foot();
  for (const [where, f] of [["first", before], ["scrolled half way", middle], ["scrolled back", top]]) {
    assert.equal(f.rowInBox, true, `${where}: the action row is in the dialog's box`);
    assert.ok(f.atFoot <= 2, `${where}: the action row is at the foot (${f.atFoot} px above it)`);
  }
  await clean(page, problems);
  await page.close();
});
