// Voice in Chromium with the fake host and Chromium's fake microphone: a
// typed turn whose action needs confirmation, the presence's phases, local
// listening with a scripted transcription, and a keyboard-only pass over the
// overlay. Each test fails on a policy violation, console error, page error
// or ACL refusal; screenshots go to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { servedSuite } from "./browser.mjs";
import { VOICE_TURN_PICKS, calls, clean, echoTurn, emit, newDeskPage, showDesk, tabber, text, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-chat-voice";
const PICKS = {
  "research.state": "list",
  "research.inputs": "none",
  "providers.capability": "one-warning",
  "portfolio.overview": "book",
  secret_status: "nothing",
  ...VOICE_TURN_PICKS,
  voice_live_prepare: "ok",
  speech_transcribe: "news",
};
const KEY_MISSING_TYPED =
  "Tarn Live couldn't start on your account. You can add your own Gemini Live key in Settings → Models. Until then, type your question below.";
const KEY_MISSING_LOCAL =
  "Tarn Live couldn't start on your account. You can add your own Gemini Live key in Settings → Models. On-device recognition is still available.";

const suite = servedSuite();


async function openVoice(picks = {}, { clock = false, hold = [] } = {}) {
  const { page, problems } = await newDeskPage(suite, { ...PICKS, ...picks }, { hold });
  await page.addInitScript(echoTurn);
  if (clock) await page.clock.install();
  await showDesk(page, suite);
  await page.getByRole("button", { name: "Wake Tarn" }).click();
  await page.getByRole("region", { name: "Voice mode" }).waitFor();
  return { page, problems };
}

const operations = async (page, name) =>
  (await calls(page)).filter((c) => c.cmd === "core_request" && c.args.operation === name).map((c) => c.args);
const phase = (page) => page.locator(".voice").getAttribute("data-phase");
// The presence's one caption line as the user reads it.
const caption = (page) => page.locator(".presence__caption").innerText();

test("a typed turn whose action needs confirmation: the answer area, Confirm and the receipt", async () => {
  const { page, problems } = await openVoice({ bootstrap: "no-local-speech" });
  await text(page, KEY_MISSING_TYPED).waitFor();
  await text(page, "Ask about the current screen, inspect research, or open a workspace. Research only; voice cannot place orders.").waitFor();
  assert.equal(await phase(page), "idle");
  assert.equal(await caption(page), "Idle", "the phase word once");
  await saveShot(page, SUITE, "voice-overlay");

  await page.getByLabel("Question or transcript").fill("How fresh is my book?");
  await page.getByRole("button", { name: "Send" }).click();
  const box = page.getByRole("alertdialog", { name: "Confirm portfolio_sync" });
  await box.waitFor();
  await box.getByText("Refreshes the portfolio snapshot shown in the app. Broker connections and stored holdings are kept.").waitFor();
  await text(page, "Prices are delayed by 15 minutes.").waitFor();
  await text(page, "INFY 1510.5 INR · delayed · nse").waitFor();
  await page.getByRole("button", { name: "NSE quote" }).waitFor();
  assert.equal(await phase(page), "confirming");
  assert.equal(await caption(page), "Your book was last refreshed this morning. INFY trades at 1,510.50.", "the answer alone");
  await saveShot(page, SUITE, "voice-confirmation");

  const [turn] = await operations(page, "voice.turn");
  assert.equal(turn.body.transcript, "How fresh is my book?");
  assert.equal(turn.body.session_id, "vs-7f3a");
  assert.match(turn.body.turn_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(turn.body.context_revision, /^sha256:[0-9a-f]{64}$/);
  assert.equal(turn.body.client_context.current_surface, "research");
  assert.equal(typeof turn.requestId, "number");
  assert.equal((await operations(page, "voice.actionReceipt")).length, 0, "nothing receipted before the user answers");

  await box.getByRole("button", { name: "Confirm" }).click();
  await page.getByRole("list", { name: "Action results" }).getByText("Portfolio snapshot refreshed.").waitFor();
  const receipts = await operations(page, "voice.actionReceipt");
  assert.equal(receipts.length, 1);
  assert.deepEqual(
    { ...receipts[0].body.receipt, timestamp: "" },
    { call_id: "call-sync-1", action_id: "portfolio_sync", status: "confirmed", summary: "Portfolio snapshot refreshed.", timestamp: "" },
  );
  await page.getByRole("button", { name: "Refresh portfolio · handled" }).waitFor();

  await page.getByRole("button", { name: "Close voice mode" }).click();
  await page.getByRole("button", { name: "Wake Tarn" }).waitFor();
  await page.waitForFunction(() =>
    window.__TARN_FAKE__.calls.some((c) => c.cmd === "core_request" && c.args.operation === "voice.sessionEnd"),
  );
  await clean(page, problems);
});

test("local listening with the fake microphone: phases, a scripted transcription sent as a turn", async () => {
  const { page, problems } = await openVoice({ "voice.turn": "plain" }, { clock: true });
  await text(page, KEY_MISSING_LOCAL).waitFor();
  await text(page, "Microphone and spoken replies run locally on this computer. Your spoken questions are sent to the configured model; replies use local speech.").waitFor();
  await page.locator(".voice[data-phase='listening']").waitFor();
  assert.equal(await caption(page), "Listening", "the phase word once");
  await saveShot(page, SUITE, "voice-presence-listening");
  // The fake microphone's tone is heard as speech; once some of it has
  // arrived, the page's clock runs on to the 60 s cap, which ends the
  // utterance, and its text becomes a turn.
  await page.waitForTimeout(2_000);
  assert.equal(await phase(page), "listening");
  await page.clock.runFor(60_000);
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "speech_transcribe"));
  const transcribe = (await calls(page)).find((c) => c.cmd === "speech_transcribe");
  assert.ok(transcribe.args.pcm.length > 0, "audio was sent");
  assert.ok(Array.isArray(transcribe.args.contextualStrings));
  await page.getByRole("list", { name: "Captions" }).getByText("open the news wire", { exact: true }).waitFor();
  const [turn] = await operations(page, "voice.turn");
  assert.equal(turn.body.transcript, "open the news wire");
  // A spoken turn is answered aloud only when it has speech text; this one has none.
  await page.getByRole("list", { name: "Action results" }).getByText("Opened news.").waitFor();
  await page.getByRole("button", { name: "Back", exact: true }).waitFor();
  await saveShot(page, SUITE, "voice-presence-answered");
  await page.getByRole("button", { name: "Close voice mode" }).click();
  await clean(page, problems);
});

test("live listening: the empty first frame, the privacy note, then frames of at least 1,600 samples and a last frame on close", async () => {
  const { page, problems } = await openVoice({ "voice.sessionCreate": "live", "voice.live": "ready" });
  await text(page, "Microphone audio is sent to Google while voice mode is open. Closing the panel stops the stream.").waitFor();
  await page.waitForFunction(
    () => window.__TARN_FAKE__.calls.filter((c) => c.cmd === "core_request" && c.args.operation === "voice.live").length >= 3,
  );
  const frames = (await operations(page, "voice.live")).map((a) => a.body);
  assert.deepEqual(frames[0], { session_id: "vs-live", pcm: "", sample_rate: 16000, channels: 1, end: false });
  for (const frame of frames.slice(1)) {
    assert.equal(frame.end, false);
    assert.ok(Buffer.from(frame.pcm, "base64").length >= 3_200, "at least 1,600 samples a frame");
  }
  assert.equal(await phase(page), "listening");
  assert.equal(await page.getByText(/^Tarn Live couldn't start/).count(), 0, "no missing-key note while streaming");
  await page.getByRole("button", { name: "Close voice mode" }).click();
  await page.waitForFunction(() =>
    window.__TARN_FAKE__.calls.some((c) => c.cmd === "core_request" && c.args.operation === "voice.live" && c.args.body.end === true),
  );
  await clean(page, problems);
});

test("a keyboard-only pass over the overlay's controls and the confirmation box", async () => {
  const { page, problems } = await openVoice({ bootstrap: "no-local-speech" });
  await text(page, KEY_MISSING_TYPED).waitFor();
  const tab = tabber(page, 120);
  await page.getByRole("button", { name: "Tarn", exact: true }).focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.getByRole("region", { name: "Voice mode" }).count(), 0, "Enter on the orb hides the card");
  await page.keyboard.press("Space");
  await page.getByRole("region", { name: "Voice mode" }).waitFor();
  await tab("Close voice mode");
  await page.getByLabel("Question or transcript").focus();
  await page.keyboard.type("How fresh is my book?");
  await page.keyboard.press("Enter");
  const box = page.getByRole("alertdialog", { name: "Confirm portfolio_sync" });
  await box.waitFor();
  await tab("Cancel");
  await page.keyboard.press("Space");
  await page.getByRole("list", { name: "Action results" }).getByText("Cancelled", { exact: true }).waitFor();
  const [receipt] = await operations(page, "voice.actionReceipt");
  assert.equal(receipt.body.receipt.status, "denied");
  assert.equal(receipt.body.receipt.summary, "Cancelled");
  await page.getByLabel("Question or transcript").focus();
  await tab("Stop");
  await page.keyboard.press("Enter");
  await tab("Close voice mode");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Wake Tarn" }).waitFor();
  await clean(page, problems);
});

test("a session that cannot open says why: the core's refusal, else that the core is starting", async () => {
  const rows = [
    { row: "voice turned off", pick: "turned-off", line: "Voice mode is turned off." },
    { row: "the engine failed", pick: "engine-failed", line: "The voice request could not be completed. Your text is kept here to retry." },
    { row: "the core still starting", pick: "core-starting", line: "The local core is still starting. Your last request is kept here to copy or retry." },
  ];
  for (const r of rows) {
    const { page, problems } = await openVoice({ "voice.sessionCreate": r.pick });
    const panel = page.getByRole("region", { name: "Voice mode" });
    await panel.getByRole("alert").getByText(r.line, { exact: true }).waitFor();
    assert.equal(await page.locator("[data-core-state='ready']").count() > 0, true, `${r.row}: the core reads ready meanwhile`);
    await saveShot(page, SUITE, `voice-session-${r.pick}`);
    await clean(page, problems);
    await page.close();
  }
});

test("a long conversation scrolls inside the card while Send and Stop stay in view", async () => {
  const { page, problems } = await openVoice({ bootstrap: "no-local-speech", "voice.turn": "plain" });
  await page.setViewportSize({ width: 1040, height: 680 });
  const field = page.getByLabel("Question or transcript");
  for (let i = 1; i <= 6; i++) {
    await field.fill(`Question number ${i} about the book`);
    await page.getByRole("button", { name: "Send" }).click();
    await page.waitForFunction((n) => document.querySelectorAll(".voice-captions > li").length >= n, 2 * i);
  }
  // The user reads back from the conversation's start: the controls stay where they are.
  await page.evaluate(() => {
    const card = document.querySelector(".voice-card");
    for (const el of [card, ...card.querySelectorAll("*")]) el.scrollTop = 0;
  });
  await saveShot(page, SUITE, "voice-long-conversation-1040x680");
  const hidden = await page.evaluate(() => {
    const card = document.querySelector(".voice-card").getBoundingClientRect();
    const out = [];
    for (const name of ["Send", "Stop"]) {
      const button = [...document.querySelectorAll(".voice-card button")].find((b) => b.textContent.trim() === name);
      const r = button.getBoundingClientRect();
      if (r.top < card.top || r.bottom > card.bottom) out.push(`${name}: ${Math.round(r.top)}–${Math.round(r.bottom)} outside the card's ${Math.round(card.top)}–${Math.round(card.bottom)}`);
      else if (document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== button) out.push(`${name}: covered`);
    }
    const list = document.querySelector(".voice-captions");
    const scroller = list.closest(".voice-card__body, .voice-card");
    if (scroller.scrollHeight <= scroller.clientHeight) out.push("the conversation did not grow past the card");
    return out;
  });
  assert.deepEqual(hidden, [], "the card's controls after six turns");
  await clean(page, problems);
  await page.close();
});

// What of the newest turn lies outside the card's scrolling body, and whether
// the question box (its draft cleared, its placeholder showing) is drawn
// whole: inside the card and the topmost thing at both ends of its line.
const turnOutOfView = (page) =>
  page.evaluate(() => {
    const body = document.querySelector(".voice-card__body").getBoundingClientRect();
    const card = document.querySelector(".voice-card").getBoundingClientRect();
    const last = (selector) => [...document.querySelectorAll(selector)].at(-1);
    const out = [];
    for (const [name, el] of [
      ["question", last(".voice-caption--user")],
      ["answer", last(".voice-caption--assistant")],
      ["receipt", last(".voice-receipts li")],
    ]) {
      const r = el?.getBoundingClientRect();
      if (!r) out.push(`${name}: none`);
      else if (r.top < body.top - 1 || r.bottom > body.bottom + 1)
        out.push(`${name}: ${Math.round(r.top)}–${Math.round(r.bottom)} outside ${Math.round(body.top)}–${Math.round(body.bottom)}`);
    }
    const box = document.querySelector(".voice-ask textarea");
    const b = box.getBoundingClientRect();
    if (box.value !== "") out.push(`question box: holds "${box.value}"`);
    if (b.top < card.top || b.bottom > card.bottom || b.left < card.left || b.right > card.right) out.push("question box: outside the card");
    // A tip takes no pointer, so it is looked for by its box.
    for (const tip of document.querySelectorAll("[role='tooltip']")) {
      const t = tip.getBoundingClientRect();
      if (t.width > 0 && t.left < b.right && t.right > b.left && t.top < b.bottom && t.bottom > b.top)
        out.push(`question box: under the tip "${tip.textContent}"`);
    }
    const line = b.top + Math.min(b.height / 2, 12);
    for (const x of [b.left + 6, b.right - 12]) {
      if (document.elementFromPoint(x, line) !== box) out.push(`question box: covered at x ${Math.round(x)}`);
    }
    return out;
  });

test("the card follows the conversation to each new turn, unless the user has scrolled up to read", async () => {
  const { page, problems } = await openVoice({ "voice.turn": "plain" });
  const field = page.getByLabel("Question or transcript");
  const body = page.locator(".voice-card__body");
  let turns = 0;
  // One turn sent with the mouse, waited for until its receipt is in.
  const turn = async () => {
    turns += 1;
    await field.fill(`Question number ${turns} about the book`);
    await page.getByRole("button", { name: "Send" }).click();
    await page.waitForFunction(
      (n) =>
        window.__TARN_FAKE__.calls.filter((c) => c.cmd === "core_request" && c.args.operation === "voice.actionReceipt").length >= n &&
        document.querySelectorAll(".voice-captions > li").length >= 2 * n,
      turns,
    );
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  for (const [width, height, count] of [
    [1040, 680, 5],
    [1320, 840, 4],
  ]) {
    await page.setViewportSize({ width, height });
    for (let i = 0; i < count; i++) {
      await turn();
      assert.deepEqual(await turnOutOfView(page), [], `${width}×${height}, turn ${turns}`);
    }
    await saveShot(page, SUITE, `voice-follows-${width}x${height}`);
  }
  // Scrolled up to read: a new turn leaves the reader where they are.
  const box = await body.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -5000);
  await page.waitForFunction(() => document.querySelector(".voice-card__body").scrollTop === 0);
  await turn();
  assert.equal(await body.evaluate((el) => el.scrollTop), 0, "the reader's place is kept");
  await saveShot(page, SUITE, "voice-reading-back");
  // Back at the foot, the card follows again.
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 5000);
  await page.waitForFunction(() => {
    const el = document.querySelector(".voice-card__body");
    return el.scrollHeight - el.scrollTop - el.clientHeight < 2;
  });
  await turn();
  assert.deepEqual(await turnOutOfView(page), [], "followed again after the user came back down");
  await clean(page, problems);
  await page.close();
});

/** Whether the element is drawn whole inside the card's scrolling body. */
const inBody = (locator) =>
  locator.evaluate((el) => {
    const body = document.querySelector(".voice-card__body").getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return r.top >= body.top - 1 && r.bottom <= body.bottom + 1 ? "in view" : `${Math.round(r.top)}–${Math.round(r.bottom)} outside ${Math.round(body.top)}–${Math.round(body.bottom)}`;
  });

test("a turn taller than the card: its question is followed, the next turn too, and a waiting confirmation is scrolled to", async () => {
  const { page, problems } = await openVoice({ "voice.turn": "plain" });
  await page.setViewportSize({ width: 1040, height: 680 });
  const field = page.getByLabel("Question or transcript");
  const send = async (question, turns) => {
    await field.fill(question);
    await page.getByRole("button", { name: "Send" }).click();
    await page.waitForFunction((n) => document.querySelectorAll(".voice-captions > li").length >= 2 * n, turns);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  const newestQuestion = page.locator(".voice-caption--user").last();
  for (let i = 1; i <= 3; i++) await send(`Question number ${i} about the book`, i);
  // The long answer runs past the card's foot: its question, not the answer's end, is what the user sees first.
  await send("At length: what changed in the book?", 4);
  assert.match(await newestQuestion.textContent(), /At length: what changed in the book\?$/);
  assert.equal(await inBody(newestQuestion), "in view", "the long turn's question");
  const below = await page.locator(".voice-card__body").evaluate((el) => Math.round(el.scrollHeight - el.scrollTop - el.clientHeight));
  assert.ok(below > 2, `the long answer runs on below the card's foot (${below} px)`);
  await saveShot(page, SUITE, "voice-long-answer");
  // The card was placed there by itself, not by the user: the next turn is followed.
  await send("Question number 5 about the book", 5);
  assert.deepEqual(await turnOutOfView(page), [], "the turn after the long one");
  // A confirmation that waits below a long answer is brought into view, the question scrolled past if need be.
  await useCase(page, "voice.turn", "sync");
  await field.fill("At length: refresh my book first");
  await page.getByRole("button", { name: "Send" }).click();
  const box = page.getByRole("alertdialog", { name: "Confirm portfolio_sync" });
  await box.waitFor();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await inBody(box.getByRole("button", { name: "Confirm" })), "in view", "the waiting confirmation's Confirm");
  await saveShot(page, SUITE, "voice-confirmation-below-long-answer");
  await clean(page, problems);
  await page.close();
});

test("with voice open, the update notice stands at the page's foot beside the card, and a tip beside the card keeps clear of it", async () => {
  const { page, problems } = await openVoice({ bootstrap: "no-local-speech", "chat.sessions": "none" });
  await page.setViewportSize({ width: 1040, height: 680 });
  await emit(page, "update://state", { revision: 2, phase: "available", offerId: "o1", version: "0.3.0", currentVersion: "0.2.18" });
  const notice = page.getByTestId("update-notice");
  await notice.waitFor();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const overlaps = await page.evaluate(() => {
    const n = document.querySelector("[data-testid='update-notice']").getBoundingClientRect();
    const meets = (r) => r.width > 0 && r.height > 0 && r.left < n.right - 1 && r.right > n.left + 1 && r.top < n.bottom - 1 && r.bottom > n.top + 1;
    const out = [];
    // Nothing of the page or of voice lies under the notice: it takes its own room at the foot.
    for (const [name, el] of [
      ["the voice card", document.querySelector(".voice-card")],
      ["the account button", document.querySelector("button.account-footer__who")],
      ["the question box", document.querySelector(".voice-ask textarea")],
      ["Send", [...document.querySelectorAll(".voice-card button")].find((b) => b.textContent.trim() === "Send")],
    ]) {
      if (!el) out.push(`${name}: not drawn`);
      else if (meets(el.getBoundingClientRect())) out.push(`${name} lies under the notice`);
    }
    const shell = document.querySelector(".shell").getBoundingClientRect();
    if (shell.bottom > n.top + 1) out.push(`the page runs on under the notice (${Math.round(shell.bottom)} > ${Math.round(n.top)})`);
    if (Math.round(n.bottom) !== innerHeight) out.push(`the notice ends at ${Math.round(n.bottom)}, not at the window's foot ${innerHeight}`);
    return out;
  });
  assert.deepEqual(overlaps, []);
  await saveShot(page, SUITE, "voice-with-update-notice");

  // A control of the page just left of voice's column, with a tip wider than the room left of the card.
  const card = await page.locator(".voice-card").boundingBox();
  await page.evaluate(({ right, top }) => {
    const b = document.createElement("button");
    b.textContent = "Edge";
    b.dataset.tip = "A tip long enough that drawn from its control's left edge it would reach well past the voice card's left edge";
    Object.assign(b.style, { position: "fixed", left: `${right - 60}px`, top: `${top}px`, width: "50px" });
    document.querySelector(".shell").appendChild(b);
  }, { right: card.x, top: card.y + 40 });
  await page.getByRole("button", { name: "Edge" }).hover();
  const tip = page.getByRole("tooltip");
  await tip.waitFor();
  const t = await tip.boundingBox();
  assert.ok(t.x + t.width <= card.x + 1, `the tip (${Math.round(t.x)}–${Math.round(t.x + t.width)}) ends before the card's left edge (${Math.round(card.x)})`);
  await clean(page, problems);
  await page.close();
});

test("at the smallest window with voice open, a tip follows its control and never lies over a layer", async () => {
  const { page, problems } = await openVoice({ bootstrap: "no-local-speech", "chat.sessions": "none" });
  await page.setViewportSize({ width: 1040, height: 680 });
  const tip = page.getByRole("tooltip");
  const rest = async (control) => {
    await page.mouse.move(0, 300);
    await control.hover();
  };
  // Each row: the control the pointer rests on, its tip, what is done, and the tip after it (null: none drawn).
  const rows = [
    {
      row: "the side column's button, its label changed by a click",
      control: () => page.getByRole("button", { name: /dossier list/ }),
      before: "Hide the dossier list (Ctrl+Alt+S)",
      act: () => page.getByRole("button", { name: /dossier list/ }).click(),
      after: "Show the dossier list (Ctrl+Alt+S)",
      shot: "tip-side-column-shown",
    },
    {
      row: "the status chip, its popover opened",
      control: () => page.locator("button.chip"),
      before: null,
      act: () => page.locator("button.chip").click(),
      after: null,
      shot: "tip-chip-popover",
      undo: () => page.keyboard.press("Escape"),
    },
    {
      row: "a control under the palette, opened by its shortcut",
      control: () => page.getByRole("button", { name: /dossier list/ }),
      before: "Show the dossier list (Ctrl+Alt+S)",
      act: () => page.keyboard.press("Control+k"),
      after: null,
      shot: "tip-under-palette",
      undo: () => page.keyboard.press("Escape"),
    },
    {
      row: "Close voice mode, the card closed",
      control: () => page.getByRole("button", { name: "Close voice mode" }),
      before: "Close voice mode",
      act: () => page.getByRole("button", { name: "Close voice mode" }).click(),
      after: null,
      shot: "tip-voice-closed",
    },
  ];
  for (const { row, control, before, act, after, shot, undo } of rows) {
    await rest(control());
    await tip.waitFor();
    const said = before ?? (await control().getAttribute("data-tip"));
    assert.equal(await tip.textContent(), said, `${row}: before`);
    await act();
    if (after === null) await tip.waitFor({ state: "hidden" });
    else assert.equal(await tip.textContent(), after, `${row}: after`);
    await saveShot(page, SUITE, shot);
    if (undo) await undo();
  }
  // Settings left by Escape, then chat by its shortcut: the account menu opened has no tip over it.
  await page.getByRole("button", { name: "Wake Tarn" }).click();
  await page.keyboard.press("Control+Comma");
  await page.getByRole("region", { name: "Settings" }).waitFor();
  await page.keyboard.press("Escape");
  await page.keyboard.press("Control+2");
  // The chat surface drawn and settled (its composer takes the focus) before the pointer rests.
  await page.waitForFunction(() => document.activeElement?.closest("[data-surface='chat']") != null);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const account = page.locator("button.account-footer__who");
  await rest(account);
  await tip.getByText("Account, settings and sign-out").waitFor();
  await account.click();
  await page.getByRole("menu", { name: "Account menu" }).waitFor();
  await tip.waitFor({ state: "hidden" });
  await saveShot(page, SUITE, "tip-account-menu");
  await clean(page, problems);
  await page.close();
});

test("the palette hides voice's card and orb while it shows; they come back as they were", async () => {
  const { page, problems } = await openVoice({ bootstrap: "no-local-speech", "voice.turn": "plain" });
  const card = page.getByRole("region", { name: "Voice mode" });
  const orb = page.getByRole("button", { name: "Tarn", exact: true });
  const field = page.getByLabel("Question or transcript");
  await field.fill("How fresh is my book?");
  await page.getByRole("button", { name: "Send" }).click();
  await page.getByRole("list", { name: "Captions" }).getByText("How fresh is my book?", { exact: true }).waitFor();
  await field.fill("a draft kept across the palette");
  // What of voice is drawn: each part's box, where something of it is visible.
  const drawn = () =>
    page.evaluate(() =>
      [...document.querySelectorAll(".voice, .voice *")]
        .filter((el) => el.checkVisibility() && el.getBoundingClientRect().width > 0)
        .map((el) => el.className || el.tagName.toLowerCase()),
    );
  const before = await drawn();
  const has = (names, cls) => names.some((n) => n.split(" ").includes(cls));
  assert.ok(has(before, "presence__orb") && has(before, "voice-card"), `the orb and the card are drawn: ${before.join(", ")}`);

  const palette = page.getByRole("dialog", { name: "Command palette" });
  for (const [way, leave] of [
    ["Escape", () => page.keyboard.press("Escape")],
    [
      "running an entry",
      async () => {
        await palette.getByRole("textbox").fill("portfolio");
        await page.keyboard.press("Enter");
      },
    ],
  ]) {
    await page.keyboard.press("Control+k");
    await palette.waitFor();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.deepEqual(await drawn(), [], `${way}: nothing of voice is drawn under the palette`);
    assert.equal(await orb.isVisible(), false, `${way}: the orb is hidden`);
    await saveShot(page, SUITE, `voice-under-palette`);
    await leave();
    await palette.waitFor({ state: "detached" });
    await card.waitFor();
    assert.deepEqual(await drawn(), before, `${way}: voice is drawn again as it was`);
    assert.equal(await field.inputValue(), "a draft kept across the palette", `${way}: the draft is kept`);
    await page.getByRole("list", { name: "Captions" }).getByText("How fresh is my book?", { exact: true }).waitFor();
  }
  assert.deepEqual(await operations(page, "voice.sessionEnd"), [], "hidden, never closed");
  await clean(page, problems);
  await page.close();
});

test("the card's texts follow the interface zoom as its buttons do", async () => {
  // Local speech, for its note and "Read replies aloud"; what the microphone
  // hears is never transcribed, so the only turn is the typed one.
  const { page, problems } = await openVoice({ "voice.turn": "plain" }, { hold: ["speech_transcribe"] });
  await page.getByLabel("Question or transcript").fill("How fresh is my book?");
  await page.getByRole("button", { name: "Send" }).click();
  await page.getByRole("list", { name: "Captions" }).getByText("How fresh is my book?", { exact: true }).waitFor();
  await page.locator(".voice-receipts li").first().waitFor();
  // Each text of the card and the presence, and its drawn font size in pixels.
  const sizes = () =>
    page.evaluate(() => {
      const named = {
        lede: ".voice-card__lede",
        note: ".voice-card__note",
        "caption's speaker": ".voice-caption__who",
        "caption's text": ".voice-caption__text",
        "question's label": ".voice-ask > label",
        "read replies aloud": ".voice-ask__aloud",
        receipt: ".voice-receipts",
        presence: ".presence__caption",
        title: ".voice-card__head h2",
        "Send button": ".voice-ask button[type='submit']",
      };
      return Object.fromEntries(
        Object.entries(named).map(([name, selector]) => {
          const el = document.querySelector(selector);
          return [name, el ? parseFloat(getComputedStyle(el).fontSize) : null];
        }),
      );
    });
  const zoomTo = async (key, level) => {
    for (let i = 0; i < 12; i++) {
      if ((await page.evaluate(() => document.documentElement.style.getPropertyValue("--zoom") || "1")) === level) return;
      await page.keyboard.press(key);
    }
    assert.fail(`${key} never reached zoom ${level}`);
  };
  await page.locator("body").press("Control+0");
  const base = await sizes();
  for (const [name, px] of Object.entries(base)) assert.ok(px > 0, `${name} is drawn`);
  for (const [key, level] of [
    ["Control+Equal", "1.5"],
    ["Control+Minus", "0.8"],
  ]) {
    await zoomTo(key, level);
    const now = await sizes();
    const off = Object.entries(now)
      .map(([name, px]) => [name, px / base[name]])
      .filter(([, ratio]) => Math.abs(ratio - Number(level)) > 0.03)
      .map(([name, ratio]) => `${name} scaled by ${ratio.toFixed(2)}`);
    assert.deepEqual(off, [], `at zoom ${level}`);
    await saveShot(page, SUITE, `voice-zoom-${level}`);
  }
  await page.keyboard.press("Control+0");
  await clean(page, problems);
  await page.close();
});

test("at the smallest window, voice's card takes its column's height beside every screen, and moves below an error line", async () => {
  const { page, problems } = await openVoice({ bootstrap: "no-local-speech", "chat.sessions": "none" });
  await page.setViewportSize({ width: 1040, height: 680 });
  const settled = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  // The page shown (the desk, news or settings), voice's card and its orb.
  const measure = () =>
    page.evaluate(() => {
      const shown = [...document.querySelectorAll(".shell > :is(.desk, .news-column, .settings)")].find((el) => el.getClientRects().length > 0);
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom), left: Math.round(r.left) };
      };
      return { page: box(shown), card: box(document.querySelector(".voice-card")), orb: box(document.querySelector(".presence")) };
    });
  const screenTab = (name) => page.getByRole("group", { name: "Screen" }).getByRole("button", { name });
  const rows = [
    ["Research", () => screenTab(/^Research/).click()],
    ["Chat", () => screenTab(/^Chat/).click()],
    ["Portfolio", () => screenTab(/^Portfolio/).click()],
    ["Market", () => screenTab(/^Market/).click()],
    ["News", async () => {
      await page.getByRole("button", { name: "News", exact: true }).click();
      await page.getByRole("button", { name: "Back", exact: true }).waitFor();
    }],
    ["Settings", async () => {
      await page.getByRole("button", { name: "Back", exact: true }).click();
      await page.keyboard.press("Control+Comma");
      await page.getByRole("region", { name: "Settings" }).waitFor();
    }],
  ];
  const pageDrawn = () => page.waitForFunction(() => [...document.querySelectorAll(".shell > :is(.desk, .news-column, .settings)")].some((el) => el.getClientRects().length > 0));
  for (const [row, go] of rows) {
    await go();
    await pageDrawn();
    await settled();
    const { page: shown, card, orb } = await measure();
    // No empty band above the card: it starts just below the page's top and reaches down to its orb.
    assert.ok(card.top >= shown.top && card.top - shown.top <= 24, `${row}: the card's top ${card.top}, the page's ${shown.top}`);
    assert.ok(orb.top - card.bottom <= 16, `${row}: the card ends at ${card.bottom}, the orb starts at ${orb.top}`);
    // The page takes the width up to voice's column, and most of the window.
    assert.ok(card.left >= shown.right && card.left - shown.right <= 32, `${row}: the page ends at ${shown.right}, the card starts at ${card.left}`);
    assert.ok(shown.right - shown.left >= 640, `${row}: the page is ${shown.right - shown.left} px wide`);
  }
  await saveShot(page, SUITE, "voice-column-settings-1040");

  // An error line under the toolbar pushes the page down: the card follows, and leaves its Dismiss in reach.
  await page.locator("[data-surface='settings']").getByRole("button", { name: /^Back/ }).click();
  await page.locator("[data-surface='settings']").waitFor({ state: "detached" });
  await screenTab(/^Research/).click();
  await page.locator("[data-surface='research'] .research").waitFor();
  await emit(page, "core://degraded", { detail: "The news feed is slow to answer." });
  const line = page.locator(".error-line");
  await line.waitFor();
  await pageDrawn();
  await settled();
  const { page: shown, card } = await measure();
  const lineBottom = await line.evaluate((el) => el.getBoundingClientRect().bottom);
  assert.ok(shown.top >= lineBottom - 1 && card.top >= lineBottom, `the card's top ${card.top} under the error line's foot ${lineBottom}`);
  const dismiss = page.getByRole("button", { name: "Dismiss" });
  assert.ok(await dismiss.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  }), "Dismiss is drawn, not covered");
  await saveShot(page, SUITE, "voice-column-error-line-1040");
  await dismiss.click();
  await line.waitFor({ state: "detached" });
  await pageDrawn();
  await settled();
  const after = await measure();
  assert.ok(after.card.top - after.page.top <= 24 && after.card.top < card.top, `the card rises again with the page: ${after.card.top}`);
  await clean(page, problems);
  await page.close();
});

// The shown page's box, the presence's, the update notice's (when shown), and
// the page's controls that the orb or its caption lies over.
const measureFolded = (page) =>
  page.evaluate(() => {
    const shown = [...document.querySelectorAll(".shell > :is(.desk, .news-column, .settings)")].find((el) => el.getClientRects().length > 0);
    const r = shown.getBoundingClientRect();
    const presence = document.querySelector(".presence").getBoundingClientRect();
    const noticeBox = document.querySelector("[data-testid='update-notice']")?.getBoundingClientRect();
    const covered = [...shown.querySelectorAll("button, input, textarea, select, a[href], [role='tab']")]
      .filter((el) => {
        const c = el.getBoundingClientRect();
        if (c.width < 2 || c.height < 2) return false;
        const x = c.left + c.width / 2;
        const y = c.top + c.height / 2;
        return x >= presence.left && x <= presence.right && y >= presence.top && y <= presence.bottom && !el.contains(document.elementFromPoint(x, y));
      })
      .map((el) => (el.getAttribute("aria-label") || el.textContent).trim().slice(0, 30));
    const meets = (a, b) => a.left < b.right - 1 && a.right > b.left + 1 && a.top < b.bottom - 1 && a.bottom > b.top + 1;
    return {
      right: Math.round(r.right),
      bottom: Math.round(r.bottom),
      presenceTop: Math.round(presence.top),
      noticeTop: noticeBox ? Math.round(noticeBox.top) : null,
      orbOnNotice: noticeBox ? meets(presence, noticeBox) : false,
      covered,
    };
  });

for (const notice of [false, true]) {
  const title = notice
    ? "at the smallest window with the update notice at its foot, the folded card's orb stands beside the notice and the page reaches down to it"
    : "at the smallest window, the orb folding voice's card gives the page its width back, and the orb covers none of its controls";
  test(title, async () => {
    const { page, problems } = await openVoice({ bootstrap: "no-local-speech", "chat.sessions": "none" });
    await page.setViewportSize({ width: 1040, height: 680 });
    if (notice) {
      await emit(page, "update://state", { revision: 2, phase: "available", offerId: "o1", version: "0.3.0", currentVersion: "0.2.18" });
      await page.getByTestId("update-notice").waitFor();
    }
    const settled = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const orb = page.getByRole("button", { name: "Tarn", exact: true });
    const card = page.getByRole("region", { name: "Voice mode" });
    const screenTab = (name) => page.getByRole("group", { name: "Screen" }).getByRole("button", { name });
    for (const row of ["Research", "Chat", "Portfolio", "Market"]) {
      await screenTab(new RegExp(`^${row}`)).click();
      await card.waitFor();
      await orb.click();
      await card.waitFor({ state: "detached" });
      await settled();
      const folded = await measureFolded(page);
      assert.ok(folded.right >= 1040 - 16, `${row}: with the card folded the page reaches ${folded.right} of 1040`);
      assert.ok(folded.bottom <= folded.presenceTop, `${row}: the page ends at ${folded.bottom}, above the orb at ${folded.presenceTop}`);
      assert.deepEqual(folded.covered, [], `${row}: no control of the page under the orb or its caption`);
      if (notice) {
        assert.ok(folded.bottom <= folded.noticeTop, `${row}: the page ends at ${folded.bottom}, above the notice at ${folded.noticeTop}`);
        // One foot band, not two: the orb needs no room of its own above the notice it stands beside.
        assert.ok(
          folded.bottom >= Math.min(folded.noticeTop, folded.presenceTop) - 1,
          `${row}: an empty band from the page's foot at ${folded.bottom} down to the notice at ${folded.noticeTop}`,
        );
        assert.equal(folded.orbOnNotice, false, `${row}: the orb or its caption lies over the notice`);
      }
      if (row === "Chat") await saveShot(page, SUITE, notice ? "voice-folded-update-notice-1040" : "voice-folded-chat-1040");
      await orb.click();
      await card.waitFor();
      await settled();
      if (!notice) {
        const open = await measureFolded(page);
        assert.ok(open.right <= 1040 - 320, `${row}: with the card shown the page stops at ${open.right}, beside voice's column`);
      }
    }
    await clean(page, problems);
    await page.close();
  });
}
