// The chat tab and the command palette in Chromium with the fake host: the
// core's chat answered in the page (the list follows the chats sent to it,
// a turn may be held), the rest from the test kit's fixtures. Each test
// fails on a policy violation, console error, page error or ACL refusal;
// screenshots go to the suite's folder.
import assert from "node:assert/strict";
import util from "node:util";
import { test } from "node:test";
import { fixture } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { VOICE_TURN_PICKS, calls, clean, newDeskPage, showDesk, tabber, text } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-chat-voice";
const OPERATIONS = {
  "research.state": "list",
  "research.inputs": "none",
  "providers.capability": "one-warning",
  "portfolio.overview": "book",
  "chat.historyClear": "ok",
  "chat.sessionRename": "ok",
  "chat.sessionDelete": "ok",
  secret_status: "nothing",
  kite_status: "none",
};
const data = (op, name) => fixture(op, name).data;
const KNOWN = "5d0c6f0e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";

// The chat part of the core, in the page: chat.sessions lists the fixture's
// chats plus every chat sent to; chat.history answers by session and
// before_id; chat.send answers the scripted reply or, when held, waits.
function chatCore(config) {
  const host = window.__TARN__;
  const state = { sessions: config.sessions, histories: config.histories, reply: config.reply, hold: config.hold, held: [] };
  window.__CHAT__ = state;
  const answer = (value) => Promise.resolve([200, value]);
  const record = (args) => window.__TARN_FAKE__.calls.push({ cmd: "core_request", args, label: "main", refused: false });
  const invoke = (cmd, args) => {
    if (cmd !== "core_request") return host.invoke(cmd, args);
    const { operation, query, body } = args || {};
    if (operation === "chat.sessions") {
      record(args);
      return answer({ sessions: state.sessions });
    }
    if (operation === "chat.history") {
      record(args);
      const all = state.histories[query.session_id] || [];
      const before = query.before_id ? Number(query.before_id) : Infinity;
      const older = all.filter((m) => m.id < before);
      const page = older.slice(-Number(query.limit));
      return answer({
        messages: page,
        raw_count: page.length,
        has_more: older.length > page.length,
        oldest_id: page.length ? page[0].id : null,
        session_exists: true,
      });
    }
    if (operation === "chat.send") {
      record(args);
      if (!state.sessions.some((s) => s.id === body.session_id)) {
        state.sessions = [{ id: body.session_id, title: body.message.slice(0, 40), created_ts: 1797245000, updated_ts: 1797245000, preview: body.message }, ...state.sessions];
      }
      if (state.hold) return new Promise((resolve) => state.held.push(() => resolve([200, { reply: "late reply", session_id: body.session_id }])));
      return answer({ ...state.reply, session_id: body.session_id });
    }
    return host.invoke(cmd, args);
  };
  Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: host.listen }), configurable: true });
}

const message = (id, role, content) => ({ id, role, content, ts: 1797200000 + id * 30 });
const conversation = (n) => Array.from({ length: n }, (_, i) => message(i + 1, i % 2 ? "assistant" : "user", i % 2 ? `Answer ${i + 1}` : `Question ${i + 1}`));

const suite = servedSuite();

// Monday 14 Dec 2026, 11:00 in India.
const NOW = new Date(Date.UTC(2026, 11, 14, 5, 30));

async function open({ sessions = data("chat.sessions", "two").sessions, histories = {}, reply = data("chat.send", "table-code-link"), hold = false, openChat = null, answers = {}, picks = {} } = {}) {
  const { page, problems } = await newDeskPage(suite, { ...OPERATIONS, ...picks }, { answers: { clipboard_write: null, open_external: null, ...answers } });
  await page.clock.install({ time: NOW });
  await page.addInitScript({ content: `(${chatCore.toString()})(${JSON.stringify({ sessions, histories, reply, hold })});` });
  if (openChat) {
    await page.addInitScript((id) => {
      if (sessionStorage.getItem("chat-seeded")) return;
      sessionStorage.setItem("chat-seeded", "1");
      const saved = JSON.parse(localStorage.getItem("tarnagent.ui"));
      saved.state.chatSessionId = id;
      localStorage.setItem("tarnagent.ui", JSON.stringify(saved));
    }, openChat);
  }
  await showDesk(page, suite);
  await page.getByRole("group", { name: "Screen" }).getByRole("button", { name: "Chat", exact: true }).click();
  return { page, problems };
}

const chatCalls = async (page, operation) => (await calls(page)).filter((c) => c.cmd === "core_request" && c.args.operation === operation).map((c) => c.args);
const composer = (page) => page.getByRole("textbox", { name: "Message Tarn" });
const chatSurface = (page) => page.locator("[data-surface='chat']");

test("the empty chat, a first message that adopts its id, and a reply with a table, code and a link", async () => {
  const { page, problems } = await open({ sessions: [], picks: { "state.get": "chat-context" } });
  await text(page, "Where should we begin?").waitFor();
  await text(page, "No previous chats. Your first message starts one.").waitFor();
  await text(page, "Holdings, allocation, and risk. Dossiers live on Research. AI output is research-only.").waitFor();
  await text(page, "Try a research question").waitFor();
  for (const starter of ["Which holdings are furthest from cost?", "Where am I most concentrated, and how uncertain is that?"]) await text(page, starter).waitFor();
  await text(page, "AI output is research and assessment, not advice. Tarnagent never places an order.").waitFor();
  await saveShot(page, SUITE, "chat-empty");

  await page.getByRole("button", { name: /How is my portfolio allocated\?/ }).click();
  assert.equal(await composer(page).inputValue(), "How is my portfolio allocated?");
  await composer(page).press("Enter");
  await page.getByRole("table", { name: "Table, 2 rows" }).waitFor();
  const sent = await chatCalls(page, "chat.send");
  assert.equal(sent.length, 1);
  assert.match(sent[0].body.session_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("tarnagent.ui")).state.chatSessionId);
  assert.equal(saved, sent[0].body.session_id);
  // The new chat is in the list.
  await page.getByRole("list", { name: "Chats" }).getByText("How is my portfolio allocated?", { exact: true }).first().waitFor();

  // The table's signed cells, the code block, the safe and the private link, raw HTML and the image.
  assert.deepEqual(await page.locator(".md-num--up").allTextContents(), ["+1.10%"]);
  assert.deepEqual(await page.locator(".md-num--down").allTextContents(), ["-0.40%"]);
  await page.getByRole("button", { name: "Copy this code block" }).waitFor();
  assert.equal(await page.getByRole("link", { name: "a private page" }).count(), 0);
  // Raw HTML stays text: the characters are on screen and no element was made of them.
  await page.locator(".md", { hasText: "<script>alert(1)</script>" }).waitFor();
  assert.equal(await chatSurface(page).locator(".md script").count(), 0);
  await text(page, "chart (image source: https://cdn.example/chart.png)").waitFor();
  assert.equal(await chatSurface(page).locator("img").count(), 0);
  await page.getByRole("link", { name: "the exchange notice" }).click();
  const opened = (await calls(page)).filter((c) => c.cmd === "open_external").map((c) => c.args);
  assert.deepEqual(opened, [{ url: "https://www.nseindia.example/notice" }]);
  // The context budget and the session's concerns from state.get.
  await page.locator(".chat-meter").getByText("12k/32k tokens").waitFor();
  await page.locator(".chat-meter").getByText("COMPACTED").waitFor();
  await page.getByRole("meter", { name: "12k of 32k tokens on the next turn — older turns have been compacted into a summary." }).waitFor();
  await page.getByRole("region", { name: "Session concerns" }).getByText("Prices for two holdings are a day old.").waitFor();
  await saveShot(page, SUITE, "chat-conversation");
  await clean(page, problems);
});

test("direction controls typed by the user turn nothing around them", async () => {
  const RLO = "\u202E";
  const PDF = "\u202C";
  const LRI = "\u2066";
  const PDI = "\u2069";
  const typed = `abc${RLO}def`;
  const sessions = [
    { id: KNOWN, title: `Notes ${RLO}on cost`, created_ts: 1789000000, updated_ts: 1789003600, preview: `Compare ${LRI}these two` },
    ...data("chat.sessions", "two").sessions.slice(1),
  ];
  const reply = `You wrote “${typed}”, which means 42 here.\n\nSee ![${RLO}evil](https://img.example/a.png) and the rest of it.`;
  const { page, problems } = await open({ sessions, reply: { ok: true, reply } });
  await composer(page).fill(typed);
  await composer(page).press("Enter");
  const answer = page.locator(".chat-turn--assistant p").filter({ hasText: "which means" });
  const image = page.locator(".chat-turn--assistant p").filter({ hasText: "the rest of it" });
  await answer.waitFor();
  await image.waitFor();
  await saveShot(page, SUITE, "chat-direction-controls");

  // Where each character of a text after a direction control is drawn: left
  // to right, as written, though the quote or the image's description left an
  // override open.
  const lefts = (paragraph, words) =>
    paragraph.evaluate((p, word) => {
      const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(word);
        if (at < 0) continue;
        return [...word].map((_, i) => {
          const range = document.createRange();
          range.setStart(node, at + i);
          range.setEnd(node, at + i + 1);
          return Math.round(range.getBoundingClientRect().left);
        });
      }
      return [];
    }, words);
  for (const [row, paragraph, words] of [
    ["after the quote", answer, "which means"],
    ["after the image's description", image, "image source"],
    ["after the image", image, "the rest of it"],
  ]) {
    const xs = await lefts(paragraph, words);
    assert.equal(xs.length, words.length, `${row}: the answer's text was found`);
    assert.ok(xs.every((x, i) => i === 0 || x > xs[i - 1]), `${row}: the answer reads left to right: ${xs}`);
  }

  // Each string of the user's or the core's is held in an isolating element that ends with it.
  const places = [
    ["the user's turn", ".chat-turn--user", typed],
    // The core's texts come with the runs they leave open closed.
    ["the chat list's title", ".chat-row__title", `Notes ${RLO}on${PDF} cost`],
    ["the chat list's preview", ".chat-row__preview", `Compare ${LRI}these${PDI} two`],
    ["the image's description", ".chat-turn--assistant .md-image", `${RLO}evil${PDF}`],
  ];
  for (const [row, selector, want] of places) {
    const isolated = await chatSurface(page)
      .locator(selector)
      .evaluateAll((els) =>
        els.flatMap((el) => {
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          const held = [];
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            if (!/[\u202A-\u202E\u2066-\u2069]/.test(node.data)) continue;
            const holder = node.parentElement.closest("bdi, [dir]");
            held.push(holder && el.contains(holder) ? holder.textContent : `not isolated: ${node.data}`);
          }
          return held;
        }),
      );
    assert.ok(isolated.length > 0, `${row}: shown`);
    assert.ok(isolated.includes(want), `${row}: ${JSON.stringify(isolated)}`);
    assert.ok(!isolated.some((t) => t.startsWith("not isolated")), `${row}: ${JSON.stringify(isolated)}`);
  }
  await clean(page, problems);
  await page.close();
});

test("Stop cancels the turn through the host and its late answer shows nothing", async () => {
  const { page, problems } = await open({ hold: true });
  await composer(page).fill("Explain the current risk indicators");
  await page.getByRole("button", { name: "Send" }).click();
  await page.locator(".chat-waiting").getByText("Thinking").waitFor();
  await page.locator(".chat-composer").getByRole("button", { name: "Stop" }).click();
  await page.locator(".chat-status").getByText("Stopped", { exact: true }).waitFor();
  const [send] = await chatCalls(page, "chat.send");
  const cancels = (await calls(page)).filter((c) => c.cmd === "cancel_core_request").map((c) => c.args.requestId);
  assert.ok(cancels.includes(send.requestId), `cancel_core_request for ${send.requestId}: ${cancels}`);
  await page.evaluate(() => window.__CHAT__.held.forEach((release) => release()));
  await page.waitForTimeout(300);
  assert.equal(await page.getByText("late reply").count(), 0);
  await clean(page, problems);
});

test("an open chat: its history, Load older messages, the switcher, rename and delete", async () => {
  const { page, problems } = await open({ openChat: KNOWN, histories: { [KNOWN]: conversation(150) } });
  await page.getByText("Question 149", { exact: true }).waitFor();
  const [first] = await chatCalls(page, "chat.history");
  assert.deepEqual(first.query, { limit: "100", session_id: KNOWN });
  await page.getByRole("button", { name: "Load older messages" }).click();
  await page.waitForFunction(() => !document.querySelector(".chat-transcript__older"));
  const reads = (await chatCalls(page, "chat.history")).map((c) => c.query.limit);
  assert.deepEqual(reads, ["100", "200"]);

  // The header's title opens the switcher with the count.
  await page.locator(".chat-header__title").getByText("Allocation check").click();
  const switcher = page.getByRole("dialog", { name: "Chats" });
  await switcher.getByText("Chats (2)").waitFor();
  await saveShot(page, SUITE, "chat-switcher");
  await switcher.getByRole("button", { name: "Actions for New chat" }).click();
  await switcher.getByRole("menuitem", { name: "Rename…" }).click();
  const rename = page.getByRole("dialog", { name: "Rename chat" });
  await rename.getByRole("textbox").fill("Risk review");
  await rename.getByRole("button", { name: "Rename" }).click();
  const [renamed] = await chatCalls(page, "chat.sessionRename");
  assert.deepEqual(renamed.body, { id: "7e1d2c3b-4a59-4867-9766-554433221100", title: "Risk review" });

  const side = page.getByRole("complementary", { name: "chat list" });
  await side.getByRole("button", { name: "Actions for Allocation check" }).click();
  await side.getByRole("menuitem", { name: "Delete…" }).click();
  const confirm = page.getByRole("dialog", { name: "Delete this chat?" });
  await confirm.getByText("This session is removed from your chats. Facts, flags and dossiers are untouched.").waitFor();
  await confirm.getByRole("button", { name: "Delete chat" }).click();
  await text(page, "Where should we begin?").waitFor();
  const [deleted] = await chatCalls(page, "chat.sessionDelete");
  assert.deepEqual(deleted.query, { id: KNOWN });
  await clean(page, problems);
});

// The geometry a popover menu and a modal dialog must have, read from the
// computed styles: the menu lies over the list (it takes no room in its row),
// the scrim covers the viewport and takes the clicks, the dialog is centred.
const layerGeometry = (page, menuName, dialogName) =>
  page.evaluate(
    ([menuName, dialogName]) => {
      const byName = (role, name) => [...document.querySelectorAll(`[role='${role}']`)].find((el) => el.getAttribute("aria-label") === name || document.getElementById(el.getAttribute("aria-labelledby") ?? "")?.textContent === name);
      const menu = menuName ? byName("menu", menuName) : null;
      const dialog = dialogName ? byName("dialog", dialogName) : null;
      const scrim = dialog?.parentElement ?? null;
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height };
      };
      return {
        viewport: { width: window.innerWidth, height: window.innerHeight },
        menu: menu && { position: getComputedStyle(menu).position, box: box(menu) },
        scrim: scrim && { position: getComputedStyle(scrim).position, background: getComputedStyle(scrim).backgroundColor, box: box(scrim), corner: scrim.contains(document.elementFromPoint(3, 3)) },
        dialog: dialog && { box: box(dialog) },
      };
    },
    [menuName, dialogName],
  );

// The shell opened straight onto the chat tab, as a user who left it there
// finds it: nothing else has been drawn.
async function openOnChat({ histories = {}, openChat = null, picks = {} } = {}) {
  const { page, problems } = await newDeskPage(suite, { ...OPERATIONS, ...picks }, { answers: { clipboard_write: null, open_external: null } });
  await page.clock.install({ time: NOW });
  await page.addInitScript({ content: `(${chatCore.toString()})(${JSON.stringify({ sessions: data("chat.sessions", "two").sessions, histories, reply: {}, hold: false })});` });
  await page.addInitScript((id) => {
    if (sessionStorage.getItem("chat-first")) return;
    sessionStorage.setItem("chat-first", "1");
    const saved = JSON.parse(localStorage.getItem("tarnagent.ui"));
    saved.state.selection = "chat";
    if (id) saved.state.chatSessionId = id;
    localStorage.setItem("tarnagent.ui", JSON.stringify(saved));
  }, openChat);
  await page.goto(`${suite.server.url}/`);
  await page.locator("[data-core-state='ready']").waitFor({ state: "attached" });
  return { page, problems };
}

test("before any other tab: the chat row's menu is a popover and Delete asks in a modal dialog over a backdrop", async () => {
  const { page, problems } = await openOnChat();
  const side = page.getByRole("complementary", { name: "chat list" });
  const menuButton = side.getByRole("button", { name: "Actions for Allocation check" });
  await menuButton.waitFor();
  assert.equal(await page.locator("[data-surface='research'] .research").count(), 0, "the research tab was never drawn");
  const row = side.locator(".chat-row").filter({ has: page.getByRole("button", { name: "Actions for Allocation check" }) });
  const rowBefore = await row.boundingBox();

  await menuButton.click();
  await side.getByRole("menuitem", { name: "Delete…" }).waitFor();
  const open = await layerGeometry(page, "Actions for Allocation check", null);
  assert.ok(["absolute", "fixed"].includes(open.menu.position), `menu position: ${open.menu.position}`);
  const rowOpen = await row.boundingBox();
  assert.deepEqual([rowOpen.width, rowOpen.height], [rowBefore.width, rowBefore.height], "the row keeps its size while the menu is open");
  await saveShot(page, SUITE, "chat-row-menu-first");

  await side.getByRole("menuitem", { name: "Delete…" }).click();
  await page.getByRole("dialog", { name: "Delete this chat?" }).waitFor();
  const { viewport, scrim, dialog } = await layerGeometry(page, null, "Delete this chat?");
  assert.equal(scrim.position, "fixed", "scrim position");
  assert.deepEqual(scrim.box, { left: 0, top: 0, width: viewport.width, height: viewport.height }, "the scrim covers the viewport");
  assert.ok(scrim.corner, "the scrim lies over the page at its corner");
  assert.notEqual(scrim.background, "rgba(0, 0, 0, 0)", "the scrim dims the page");
  const centre = { x: dialog.box.left + dialog.box.width / 2, y: dialog.box.top + dialog.box.height / 2 };
  assert.ok(Math.abs(centre.x - viewport.width / 2) < 2 && Math.abs(centre.y - viewport.height / 2) < 2, `dialog centre ${JSON.stringify(centre)} in ${JSON.stringify(viewport)}`);
  assert.ok(dialog.box.width < viewport.width * 0.8, `dialog width ${dialog.box.width}`);
  await saveShot(page, SUITE, "chat-delete-first");

  await page.getByRole("dialog", { name: "Delete this chat?" }).getByRole("button", { name: "Delete chat" }).click();
  await page.getByRole("dialog", { name: "Delete this chat?" }).waitFor({ state: "detached" });
  const [deleted] = await chatCalls(page, "chat.sessionDelete");
  assert.deepEqual(deleted.query, { id: KNOWN });
  await clean(page, problems);
});

// Where an element's box is, and what is drawn at its centre.
const boxOf = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, atCentre: hit === el || el.contains(hit) ? "itself" : hit?.outerHTML.slice(0, 80) };
  });

test("on chat: a press outside closes the row menu, Escape closes the switcher, and Rename's field takes the dialog's width", async () => {
  const { page, problems } = await openOnChat({ openChat: KNOWN, histories: { [KNOWN]: conversation(4) } });
  const side = page.getByRole("complementary", { name: "chat list" });
  const rowMenu = side.getByRole("button", { name: "Actions for Allocation check" });
  await rowMenu.click();
  await side.getByRole("menu", { name: "Actions for Allocation check" }).waitFor();
  await page.getByText("Question 3", { exact: true }).click();
  assert.equal(await page.locator("[role='menu']").count(), 0, "a press on the transcript closed the menu");

  const title = page.locator(".chat-header__title");
  await title.click();
  const switcher = page.getByRole("dialog", { name: "Chats" });
  await switcher.getByRole("searchbox", { name: "Search chats" }).focus();
  await page.keyboard.press("Escape");
  await switcher.waitFor({ state: "detached" });
  assert.equal(await title.evaluate((el) => el === document.activeElement), true, "the focus is back on the chat's title");
  assert.equal(await page.locator("[data-surface='chat']").isVisible(), true, "still on chat");

  await rowMenu.click();
  await side.getByRole("menuitem", { name: "Rename…" }).click();
  const rename = page.getByRole("dialog", { name: "Rename chat" });
  await rename.waitFor();
  await saveShot(page, SUITE, "chat-rename");
  const dialog = await boxOf(rename);
  const padding = await rename.evaluate((el) => parseFloat(getComputedStyle(el).paddingLeft) + parseFloat(getComputedStyle(el).paddingRight));
  const field = await boxOf(rename.getByRole("textbox", { name: "Title" }));
  const label = await boxOf(rename.getByText("Title", { exact: true }));
  const cancel = await boxOf(rename.getByRole("button", { name: "Cancel" }));
  assert.ok(field.width >= dialog.width - padding - 2, `the field takes the dialog's width: ${field.width} of ${dialog.width - padding}`);
  assert.ok(field.top - label.bottom >= 4 || field.left - label.right >= 8, `a gap between the label and the field: ${JSON.stringify({ label, field })}`);
  assert.ok(cancel.top - field.bottom >= 8, `a gap between the field and the buttons: ${cancel.top - field.bottom}`);
  await rename.getByRole("button", { name: "Cancel" }).click();
  await clean(page, problems);
  await page.close();
});

test("with voice open on chat, its presence and card lie over no control of the composer", async () => {
  const voicePicks = { bootstrap: "no-local-speech", "voice.sessionCreate": "local", "voice.context": "ok", "voice.sessionEnd": "ok", "voice.abort": "ok", speech_stop: "ok", voice_live_prepare: "ok" };
  const { page, problems } = await openOnChat({ openChat: KNOWN, histories: { [KNOWN]: conversation(6) }, picks: voicePicks });
  await page.getByText("Question 5", { exact: true }).waitFor();
  await composer(page).fill("How is my book?");
  await page.getByRole("button", { name: "Wake Tarn" }).click();
  await page.getByRole("region", { name: "Voice mode" }).waitFor();
  await page.locator(".presence__caption").waitFor();
  const chat = chatSurface(page);
  const controls = [
    ["Send", chat.getByRole("button", { name: "Send" })],
    ["History", chat.getByRole("button", { name: "History" })],
    ["the composer", composer(page)],
  ];
  for (const card of ["shown", "hidden"]) {
    await saveShot(page, SUITE, `voice-on-chat-card-${card}`);
    for (const [name, control] of controls) assert.equal((await boxOf(control)).atCentre, "itself", `card ${card}: ${name} at its centre`);
    if (card === "shown") {
      await page.getByRole("button", { name: "Tarn", exact: true }).click();
      await page.getByRole("region", { name: "Voice mode" }).waitFor({ state: "detached" });
    }
  }
  await page.getByRole("button", { name: "Put Tarn to sleep" }).click();
  await page.locator(".voice").waitFor({ state: "detached" });
  await clean(page, problems);
  await page.close();
});

test("at the smallest window with voice open, Ctrl+2 puts the focus in the composer and scrolls nothing", async () => {
  const voicePicks = { bootstrap: "no-local-speech", "voice.sessionCreate": "local", "voice.context": "ok", "voice.sessionEnd": "ok", "voice.abort": "ok", speech_stop: "ok", voice_live_prepare: "ok" };
  const { page, problems } = await open({ sessions: [], picks: voicePicks });
  await page.setViewportSize({ width: 1040, height: 680 });
  await page.getByRole("button", { name: "Wake Tarn" }).click();
  await page.getByRole("region", { name: "Voice mode" }).waitFor();
  const side = page.getByRole("complementary", { name: "chat list" });
  const parts = [
    ["the top bar", page.locator(".toolbar")],
    ["the chat list's heading", side.locator(".chat-list__title")],
  ];
  const tops = async () => Object.fromEntries(await Promise.all(parts.map(async ([name, el]) => [name, Math.round((await el.boundingBox()).y)])));
  const before = await tops();
  await page.getByRole("group", { name: "Screen" }).getByRole("button", { name: "Portfolio", exact: true }).click();
  await page.keyboard.press("Control+2");
  await page.waitForFunction(() => document.activeElement?.tagName === "TEXTAREA" && document.activeElement.closest("[data-surface='chat']") !== null);
  await saveShot(page, SUITE, "ctrl2-1040x680-voice");
  assert.deepEqual(await tops(), before, "the top bar and the chat list's heading, before and after Ctrl+2");
  const field = await boxOf(composer(page));
  assert.ok(field.top >= 0 && field.bottom <= 680, `the composer inside the window: ${field.top}..${field.bottom}`);
  await clean(page, problems);
  await page.close();
});

test("at the smallest window with voice open, the chat's header fits: a long title in two lines with an ellipsis, the meter and its badge whole", async () => {
  const voicePicks = { bootstrap: "no-local-speech", "voice.sessionCreate": "local", "voice.context": "ok", "voice.sessionEnd": "ok", "voice.abort": "ok", speech_stop: "ok", voice_live_prepare: "ok" };
  const long = "How concentrated is my portfolio in private banks and housing finance companies after this quarter's rally, and what would a rate cut change?";
  const short = "Allocation check";
  const sessions = [
    { id: KNOWN, title: long, created_ts: 1789000000, updated_ts: 1789003600, preview: long },
    { id: "7e1d2c3b-4a59-4867-9766-554433221100", title: short, created_ts: 1788900000, updated_ts: 1788900500, preview: "How is my portfolio allocated?" },
  ];
  const { page, problems } = await open({ openChat: KNOWN, sessions, histories: { [KNOWN]: conversation(4) }, picks: { ...voicePicks, "state.get": "chat-context" } });
  await page.setViewportSize({ width: 1040, height: 680 });
  await page.getByRole("button", { name: "Wake Tarn" }).click();
  await page.getByRole("region", { name: "Voice mode" }).waitFor();
  await page.mouse.move(1, 400);
  const header = page.locator(".chat-header");
  // The title's lines as drawn, whether its text runs on past them, and
  // whether an ellipsis says so; the meter's label and badge: their lines,
  // and whether each lies whole inside the header and the window.
  const read = () =>
    header.evaluate((h) => {
      const lines = (el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set([...range.getClientRects()].filter((r) => r.width >= 1).map((r) => Math.round(r.top + r.height / 2))).size;
      };
      const title = h.querySelector(".chat-header__title bdi");
      const style = getComputedStyle(title);
      const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
      const hr = h.getBoundingClientRect();
      const whole = (el) => {
        const r = el.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(el);
        const text = range.getBoundingClientRect();
        return text.left >= Math.max(hr.left, r.left) - 1 && text.right <= Math.min(hr.right, r.right, innerWidth) + 1;
      };
      const label = h.querySelector(".chat-meter__label");
      const badge = h.querySelector(".chat-meter .badge");
      return {
        titleLines: Math.round(title.getBoundingClientRect().height / lineHeight),
        titleCut: title.scrollHeight > title.clientHeight + 1,
        clamped: style.webkitLineClamp,
        labelLines: lines(label),
        labelWhole: whole(label),
        badgeLines: lines(badge),
        badgeWhole: whole(badge),
      };
    });
  const rows = [
    { row: "a long title", chat: long, want: { titleLines: 2, titleCut: true, clamped: "2" } },
    { row: "a short title", chat: short, want: { titleLines: 1, titleCut: false } },
  ];
  for (const { row, chat, want } of rows) {
    if (chat === short) await page.getByRole("complementary", { name: "chat list" }).getByRole("button", { name: new RegExp(`^${short}`) }).click();
    await header.locator(".chat-header__title", { hasText: chat.slice(0, 20) }).waitFor();
    await header.getByText("COMPACTED").waitFor();
    const got = await read();
    await saveShot(page, SUITE, `chat-header-1040-voice-${row.replace(/ /g, "-")}`);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${row}: ${k} in ${JSON.stringify(got)}`);
    assert.equal(got.labelLines, 1, `${row}: "12k/32k tokens" on one line`);
    assert.equal(got.badgeLines, 1, `${row}: the badge on one line`);
    assert.ok(got.labelWhole && got.badgeWhole, `${row}: the meter's label and badge drawn whole: ${JSON.stringify(got)}`);
  }
  await clean(page, problems);
  await page.close();
});

test("a 300-turn transcript builds a bounded number of rows and keeps its reading position", async () => {
  const { page, problems } = await open({ openChat: KNOWN, histories: { [KNOWN]: conversation(300) } });
  await page.getByText("Question 299", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Load older messages" }).click();
  await page.getByRole("button", { name: "Load older messages" }).click();
  await page.waitForFunction(() => !document.querySelector(".chat-transcript__older"));
  const built = await page.locator(".chat-transcript__row").count();
  assert.ok(built > 0 && built < 80, `rows built: ${built}`);
  await page.getByRole("button", { name: "Read previous messages" }).waitFor();

  // The reading position survives a visit to another tab and to another chat.
  const transcript = page.locator(".chat-transcript");
  await transcript.evaluate((el) => el.scrollTo({ top: Math.floor(el.scrollHeight / 8) }));
  await page.waitForTimeout(200);
  const before = await transcript.evaluate((el) => el.scrollTop);
  const tabs = page.getByRole("group", { name: "Screen" });
  await tabs.getByRole("button", { name: "Research", exact: true }).click();
  await tabs.getByRole("button", { name: "Chat", exact: true }).click();
  await page.waitForTimeout(200);
  const side = page.getByRole("complementary", { name: "chat list" });
  await side.getByRole("button", { name: /^New chat Explain/ }).click();
  await text(page, "Where should we begin?").waitFor();
  await side.getByRole("button", { name: /^Allocation check/ }).click();
  await page.getByText("Question 299", { exact: true }).waitFor({ state: "attached" });
  await page.waitForTimeout(300);
  const after = await transcript.evaluate((el) => el.scrollTop);
  assert.ok(before > 1000 && Math.abs(after - before) < 50, `scroll offset ${before} → ${after}`);
  await clean(page, problems);
});

test("the palette: Ctrl+K, navigation, running an entry and Ask Tarn", async () => {
  const { page, problems } = await open();
  await text(page, "Where should we begin?").waitFor();
  await page.keyboard.press("Control+k");
  const palette = page.getByRole("dialog", { name: "Command palette" });
  const field = palette.getByRole("textbox", { name: "Jump to or run a command…" });
  await field.waitFor();
  await palette.getByText(/^\d+ commands$/).waitFor();
  await saveShot(page, SUITE, "palette");
  await field.fill("zoom");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowUp");
  // Zoom In, Zoom Out, Actual Size, Ask Tarn: the highlight stops at the last and comes back to Actual Size.
  await page.keyboard.press("Enter");
  await palette.waitFor({ state: "detached" });
  await field.waitFor({ state: "detached" });
  await page.keyboard.press("Control+k");
  await field.fill("resea");
  await page.keyboard.press("Enter");
  await page.locator("[data-surface='research']:not([hidden])").waitFor();

  await page.keyboard.press("Control+k");
  await field.fill("is my cash idle");
  await palette.getByText("Ask Tarn: is my cash idle").waitFor();
  await page.keyboard.press("Enter");
  await palette.waitFor({ state: "detached" });
  assert.equal(await composer(page).inputValue(), "is my cash idle");
  await page.waitForFunction(() => document.activeElement?.tagName === "TEXTAREA" && document.activeElement.closest("[data-surface='chat']") !== null);
  assert.equal((await chatCalls(page, "chat.send")).length, 0);
  await clean(page, problems);
});

test("keyboard only: the chat list, composer, message actions, Stop and the palette", async () => {
  const { page, problems } = await open({ openChat: KNOWN, histories: { [KNOWN]: conversation(4) }, hold: true });
  await page.getByText("Answer 4", { exact: true }).waitFor();
  const tab = tabber(page, 120);
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent?.trim());

  await page.locator(".chat-list__search").focus();
  await tab("Actions for New chat");
  await page.keyboard.press("Enter");
  await page.getByRole("menuitem", { name: "Rename…" }).waitFor();
  await page.keyboard.press("Escape");
  await tab("Copy this message");
  await page.keyboard.press("Enter");
  await tab("Ask again");
  await tab("Message Tarn");
  await page.keyboard.type("Is my cash idle?");
  await tab("Send");
  await page.keyboard.press("Enter");
  await page.locator(".chat-waiting").waitFor();
  assert.equal(await focused(), "Stop");
  await page.keyboard.press("Space");
  await page.locator(".chat-status").getByText("Stopped", { exact: true }).waitFor();

  await page.keyboard.press("Control+k");
  const field = page.getByRole("textbox", { name: "Jump to or run a command…" });
  await field.waitFor();
  assert.equal(await focused(), "Jump to or run a command…");
  await page.keyboard.type("research");
  await page.keyboard.press("Enter");
  await page.locator("[data-surface='research']:not([hidden])").waitFor();
  await clean(page, problems);
});

/** How a table in its frame is drawn now: stacked or not, inside its frame, its words whole, its heads and cell labels. */
const tableDrawn = (frame) =>
  frame.evaluate((f) => {
    const table = f.querySelector("table");
    const fr = f.getBoundingClientRect();
    const t = table.getBoundingClientRect();
    const broken = [];
    const range = document.createRange();
    const walk = document.createTreeWalker(table, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      for (const m of node.data.matchAll(/[^\s\-\u2010-\u2014/]+/g)) {
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        if (new Set([...range.getClientRects()].filter((r) => r.width >= 1).map((r) => Math.round(r.top))).size > 1) broken.push(m[0]);
      }
    }
    const head = table.tHead.getBoundingClientRect();
    return {
      form: f.hasAttribute("data-stacked") ? "stacked" : "table",
      inside: t.left >= fr.left - 1 && t.right <= fr.right + 1,
      broken,
      headDrawn: head.width > 0 && head.height > 0,
      labels: [...table.tBodies[0].rows[0].cells].map((td) => getComputedStyle(td, "::before").content.replace(/^"|"$/g, "")),
    };
  });

/** The roles the engine's accessibility tree gives the elements `selectors` find first. */
async function axRoles(page, selectors) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
  const roles = [];
  for (const selector of selectors) {
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
    roles.push(nodes[0]?.role?.value ?? null);
  }
  await cdp.detach();
  return roles;
}

test("a reply's table is fitted to its column each time the column's width changes: a table while it fits, else labelled blocks", async () => {
  const { page, problems } = await open({ sessions: [], picks: { "state.get": "chat-context" } });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.getByRole("button", { name: /How is my portfolio allocated\?/ }).click();
  await composer(page).press("Enter");
  await page.getByRole("table", { name: "Table, 2 rows" }).waitFor();
  const frame = page.locator(".fit-table").filter({ has: page.getByRole("table", { name: "Table, 2 rows" }) });
  const heads = await frame.locator("thead th").allTextContents();
  // The column the reply is drawn in, narrowed and widened as a window or a
  // side column would: nothing is drawn anew, only its width changes.
  const column = async (width) => {
    await frame.evaluate((f, w) => (f.parentElement.style.width = w), width);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  const asTable = { form: "table", inside: true, broken: [], headDrawn: true, labels: heads.map(() => "none") };
  const asBlocks = { form: "stacked", inside: true, broken: [], headDrawn: false, labels: heads };
  for (const [row, width, drawn] of [
    ["wide", "", asTable],
    ["narrowed", "9rem", asBlocks],
    ["widened", "", asTable],
    ["narrowed again", "9rem", asBlocks],
  ]) {
    await column(width);
    // The table is fitted again after its frame is measured and drawn anew,
    // a few frames later on a busy machine: wait for the form, within bounds.
    let seen = await tableDrawn(frame);
    for (let frames = 0; frames < 300 && !util.isDeepStrictEqual(seen, drawn); frames++) {
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      seen = await tableDrawn(frame);
    }
    assert.deepEqual(seen, drawn, row);
    // Stacked or not, it is read as a table of cells: by this engine, and by
    // an engine that drops the semantics of a table drawn as blocks, which
    // reads the roles written on its elements.
    assert.deepEqual(await axRoles(page, [".fit-table table", ".fit-table tbody td"]), ["table", "cell"], `${row}: roles`);
    const written = await frame.evaluate((f) => ["table", "thead", "tbody > tr", "thead th", "tbody td"].map((s) => f.querySelector(s)?.getAttribute("role") ?? null));
    assert.deepEqual(written, ["table", "rowgroup", "row", "columnheader", "cell"], `${row}: roles written`);
    if (row === "narrowed") await saveShot(page, SUITE, "chat-table-stacked");
  }
  await clean(page, problems);
  await page.close();
});

// The controls (and the boxes with tips of their own) that the page's tip
// lies over, outside the control it explains, in the page.
function controlsUnderTip(own) {
  const tip = document.getElementById("page-tip");
  if (!tip || tip.hidden) return ["no tip drawn"];
  const t = tip.getBoundingClientRect();
  const mine = document.querySelector(own);
  const KEEP_CLEAR = "button, input, select, textarea, a[href], summary, [role='meter'], [data-tip], [tabindex]:not([tabindex='-1'])";
  return [...document.querySelectorAll(KEEP_CLEAR)]
    .filter((el) => el !== tip && !mine.contains(el) && !el.contains(mine) && el.checkVisibility())
    .filter((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
    })
    .map((el) => {
      const r = el.getBoundingClientRect();
      const box = (b) => `${Math.round(b.left)}–${Math.round(b.right)} × ${Math.round(b.top)}–${Math.round(b.bottom)}`;
      return `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") || el.textContent).trim().slice(0, 50)}" ${box(r)} under the tip ${box(t)}`;
    });
}

test("the screen tabs' tip stands beside them and covers no control where a place beside them is free: the research modes, the dossier list's tools, the chat's meter; both sizes, voice open or not", async () => {
  const { page, problems } = await open({
    sessions: [],
    picks: { "state.get": "chat-context", bootstrap: "no-local-speech", ...VOICE_TURN_PICKS, voice_live_prepare: "ok" },
  });
  await page.getByRole("button", { name: /How is my portfolio allocated\?/ }).click();
  await composer(page).press("Enter");
  await page.locator(".chat-meter").getByText("12k/32k tokens").waitFor();
  const tabs = page.getByRole("group", { name: "Screen" });
  const tip = page.getByRole("tooltip");
  // At the smallest window every place touching the tabs lies over a control
  // (the toolbar's own on both sides, the open chat's header below): the tip
  // stays beside the tabs there, over the nearest one, rather than across
  // the screen from them.
  const rows = [
    { size: [1400, 900], voice: false, free: true },
    { size: [1400, 900], voice: true, free: true },
    { size: [1040, 680], voice: true, free: false },
    { size: [1040, 680], voice: false, free: false },
  ];
  for (const { size, voice, free } of rows) {
    await page.setViewportSize({ width: size[0], height: size[1] });
    if (voice !== (await page.getByRole("region", { name: "Voice mode" }).isVisible())) {
      await page.getByRole("button", { name: voice ? "Wake Tarn" : "Put Tarn to sleep" }).click();
      await page.getByRole("region", { name: "Voice mode" }).waitFor({ state: voice ? "visible" : "detached" });
    }
    for (const [screen, key, sub] of [
      ["Chat", "Control+2", ".chat-meter"],
      ["Research", "Control+1", "[data-surface='research'] .research__bar"],
    ]) {
      await page.mouse.move(size[0] / 2, size[1] - 10);
      await page.keyboard.press(key);
      await page.locator(sub).waitFor();
      await tabs.getByRole("button", { name: screen, exact: true }).hover();
      await tip.getByText("Research Ctrl+1 · Chat Ctrl+2 · Portfolio Ctrl+3 · Market Ctrl+4").waitFor();
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const at = `${screen} at ${size.join("×")}${voice ? " with voice open" : ""}`;
      if (free) assert.deepEqual(await page.evaluate(controlsUnderTip, "[role='group'][aria-label='Screen']"), [], at);
      const apart = await page.evaluate(() => {
        const t = document.getElementById("page-tip").getBoundingClientRect();
        const c = document.querySelector("[role='group'][aria-label='Screen']").getBoundingClientRect();
        return Math.round(Math.max(0, c.left - t.right, t.left - c.right, c.top - t.bottom, t.top - c.bottom));
      });
      assert.ok(apart <= 8, `${at}: the tip stands ${apart} px from the tabs`);
      await saveShot(page, SUITE, `screen-tip-${screen.toLowerCase()}-${size.join("x")}${voice ? "-voice" : ""}`);
    }
  }
  await clean(page, problems);
  await page.close();
});
