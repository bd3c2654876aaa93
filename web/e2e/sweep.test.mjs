// One sweep over the interface in Chromium with the fake host: every desk tab,
// every settings pane, a dossier, an IPO offering, a holding with its chart,
// an open chat, news, the market and the dialogs and sheets the other browser
// tests open; at two window sizes, with voice open, with the update notice
// offered or downloading, and with both. On each screen: every visible
// control is what is drawn at its centre; every text line lies inside its
// card; no text is cut by a box that hides what overflows it unless an
// ellipsis or a clamp marks the cut; no word anywhere is broken across lines
// (an address may break after "@" or "."); no box scrolls sideways; every tip
// lies inside the window and over no layer its control is not in; every
// dialog's action row is in view without scrolling; a menu item's shortcut
// stands apart from its words; a badge or a short value is on one line; a
// tip stands within a few pixels of its control; a sheet leaves no empty
// band above its foot. With voice open a turn is in its card, and on each
// screen at the smallest size the interface is zoomed in to the third step
// (1.3) and to 1.5: the card's newest turn is then in view (whole where it
// fits, else down to its newest line; a long answer from its question), and
// nothing in the card scrolls but its conversation. The cases are generated
// from the tables below, so a new screen or overlay is one row. It prints what it checked.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { VOICE_TURN_PICKS, echoTurn, emit, frames, newDeskPage, showDesk, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-sweep";
const PICKS = {
  bootstrap: "no-local-speech",
  "research.inputs": "pending",
  "research.open": "existing",
  "research.valuation": "blocks",
  "research.tripwireCheck": "nothing",
  "research.calibration": "audit",
  "research.checklist": "tcs",
  "providers.capability": "one-warning",
  "market.levels": "year",
  "market.search": "reliance",
  "market.chart": "intraday",
  "fundamentals.statements": "preview",
  "research.macroSheet": "partial",
  "planning.catalog": "ops",
  "planning.compute": "reconcile",
  "portfolio.overview": "book",
  "portfolio.activity": "full-page",
  "portfolio.manualReview": "clear",
  "portfolio.state": "two-manual",
  "portfolio.syncActivity": "warnings",
  "ipo.current": "listed",
  "ipo.list": "saved",
  "ipo.discover": "found",
  "ipo.open": "opened",
  "chat.sessions": "long-title",
  "chat.history": "short",
  "news.gather": "wire",
  "news.state": "feeds",
  "marketMove.state": "reported",
  "marketMove.report": "full",
  ...VOICE_TURN_PICKS,
  secret_status: "stored",
  kite_status: "none",
  broker_credential_status: "two-with-cleanup",
  gateway_values: "telegram",
  llm_provider_keys: "openai-and-anthropic",
  codex_auth_status: "none",
  diagnostics_preview: "ok",
  import_csv: "holdings",
  "plugins.list": "two",
  "profile.get": "moderate",
  "gateway.state": "telegram-and-unknown",
  "news.telegramState": "one-chat",
};
const ANSWERS = { open_external: null, clipboard_write: null };
const data = (op, name) => fixture(op, name).data;

// research.state and ipo.state answer by query, as the core does.
function readsByQuery(config) {
  const host = window.__TARN__;
  const invoke = (cmd, args) => {
    const op = cmd === "core_request" && args ? args.operation : null;
    if (op !== "research.state" && op !== "ipo.state") return host.invoke(cmd, args);
    window.__TARN_FAKE__.calls.push({ cmd, args, label: "main", refused: false });
    if (op === "ipo.state") return Promise.resolve([200, config.offerings[args.query.offering_id] || { ok: false, detail: "no such offering" }]);
    const subject = args.query && args.query.subject;
    return Promise.resolve([200, subject ? config.subjects[subject] || { dossier: null, error_code: "no_dossier" } : config.list]);
  };
  Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: host.listen }), configurable: true });
}

// ---- what is checked on each screen, in the page ----

/**
 * The faults on the screen as it is drawn now, and what was looked at.
 * A modal layer (a dialog with its backdrop, the palette) takes the page's
 * controls out of reach: then only its own controls are checked.
 */
function inspect() {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const faults = [];
  const classes = (el) => (typeof el.className === "string" && el.className.trim() ? `.${el.className.trim().split(/\s+/).join(".")}` : "");
  const words = (el) => (el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
  const name = (el) => (el ? `${el.tagName.toLowerCase()}${classes(el)} "${words(el)}"` : "nothing");
  const shown = (el) => {
    if (el.closest("[hidden], [inert], [aria-hidden='true'], .visually-hidden")) return false;
    const folded = el.closest("details:not([open])");
    if (folded && !el.closest("summary")) return false;
    const s = getComputedStyle(el);
    if (s.visibility !== "visible" || s.display === "none" || Number(s.opacity) === 0) return false;
    const r = el.getBoundingClientRect();
    return r.width > 2 && r.height > 2;
  };
  function* ancestors(el) {
    for (let a = el; a && a !== document.body; a = a.parentElement) yield a;
  }
  const clips = (s) => s.overflowX !== "visible" || s.overflowY !== "visible";
  // The part of a box that its clipping ancestors and the window leave visible.
  const visiblePart = (el, r = el.getBoundingClientRect()) => {
    let [l, t, rt, b] = [r.left, r.top, r.right, r.bottom];
    let fixed = getComputedStyle(el).position === "fixed";
    for (let a = el.parentElement; a && !fixed; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (clips(s)) {
        const ar = a.getBoundingClientRect();
        const al = ar.left + a.clientLeft;
        const at = ar.top + a.clientTop;
        [l, t, rt, b] = [Math.max(l, al), Math.max(t, at), Math.min(rt, al + a.clientWidth), Math.min(b, at + a.clientHeight)];
      }
      if (s.position === "fixed") fixed = true;
    }
    [l, t, rt, b] = [Math.max(l, 0), Math.max(t, 0), Math.min(rt, W), Math.min(b, H)];
    return rt - l >= 2 && b - t >= 2 ? { l, t, r: rt, b } : null;
  };

  const modals = [...document.querySelectorAll(".dialog-scrim, .palette-scrim")].filter(shown);
  const scope = modals.at(-1) ?? document.body;
  // Transient layers lie over the page by design while open: what they cover is not a fault.
  const TRANSIENT = "[role='menu'], .popover, .row-menu__list, .research-menu, .chat-switcher";

  let controls = 0;
  const CONTROL = "button, a[href], input:not([type='hidden']), select, textarea, summary, [role='button'], [role='switch'], [role='tab'], [role='checkbox'], [role='option'], [tabindex]:not([tabindex='-1'])";
  for (const el of scope.querySelectorAll(CONTROL)) {
    if (!shown(el)) continue;
    const part = visiblePart(el);
    if (!part) continue;
    controls += 1;
    let x = (part.l + part.r) / 2;
    let y = (part.t + part.b) / 2;
    let hit = document.elementFromPoint(x, y);
    // A box's stuck title or action row is part of its frame: a control
    // scrolled under it is scrolled away, and its part in view is tried.
    const stuck = hit?.closest("*:not(html, body)");
    const band = stuck && [...ancestors(stuck)].find((a) => getComputedStyle(a).position === "sticky");
    if (band && !band.contains(el) && band.parentElement?.contains(el)) {
      const br = band.getBoundingClientRect();
      if (br.top > (part.t + part.b) / 2) part.b = Math.min(part.b, br.top);
      else part.t = Math.max(part.t, br.bottom);
      if (part.b - part.t < 2) continue;
      x = (part.l + part.r) / 2;
      y = (part.t + part.b) / 2;
      hit = document.elementFromPoint(x, y);
    }
    if (hit && (el.contains(hit) || [...(el.labels ?? [])].some((label) => label.contains(hit)))) continue;
    if (hit && hit.closest(TRANSIENT) && !el.closest(TRANSIENT)) continue;
    faults.push(`control ${name(el)} at ${Math.round(x)},${Math.round(y)} is covered by ${name(hit)}`);
  }

  // A card: the nearest box the eye reads as one (a border, a background of
  // its own, a box that clips or scrolls, a control).
  const isCard = (el) => {
    const s = getComputedStyle(el);
    if (clips(s)) return true;
    if (/^(BUTTON|INPUT|SELECT|TEXTAREA|TD|TH)$/.test(el.tagName)) return true;
    if (s.backgroundColor !== "rgba(0, 0, 0, 0)" && s.backgroundColor !== "transparent") return true;
    return ["Top", "Right", "Bottom", "Left"].some((side) => parseFloat(s[`border${side}Width`]) > 0 && s[`border${side}Style`] !== "none");
  };

  // The boxes about a text, nearest first, that cut what overflows them on
  // an axis (overflow hidden or clip) or scroll on it (the rest is scrolled
  // to, not cut: the search on that axis ends there), each with the padding
  // box it cuts at. Kept per element, so each box's style is read once.
  const cutterMemo = new Map();
  const cuttersOf = (el) => {
    if (!el || el === document.documentElement) return [];
    if (cutterMemo.has(el)) return cutterMemo.get(el);
    const s = getComputedStyle(el);
    const how = (o) => (/hidden|clip/.test(o) ? "cut" : /auto|scroll/.test(o) ? "scroll" : null);
    const x = how(s.overflowX);
    const y = how(s.overflowY);
    const own = [];
    if (x || y) {
      const r = el.getBoundingClientRect();
      const l = r.left + el.clientLeft;
      const t = r.top + el.clientTop;
      own.push({ el, x, y, l, t, r: l + el.clientWidth, b: t + el.clientHeight });
    }
    // A fixed box is cut by no ancestor; a positioned one only from the box it is placed in.
    const next = s.position === "fixed" ? null : s.position === "absolute" ? el.offsetParent : el.parentElement;
    const list = own.length ? own.concat(cuttersOf(next)) : cuttersOf(next);
    cutterMemo.set(el, list);
    return list;
  };
  // Whether a box from `el` up to `top` marks its cut: an ellipsis on the
  // line, or a clamp of its lines.
  const marked = (el, top, axis) => {
    for (let a = el; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (axis === "x" && s.textOverflow === "ellipsis" && s.overflowX !== "visible") return true;
      if (axis === "y" && s.webkitLineClamp && s.webkitLineClamp !== "none") return true;
      if (a === top) break;
    }
    return false;
  };
  // A word's pieces: a line may break after a hyphen, a dash or a slash,
  // and in an address after "@" or "." (before a letter), never elsewhere.
  const PIECE = /(?:[^\s\-\u2010-\u2014/@.]|[@.](?!\p{L}))+(?:[\-\u2010-\u2014/]|[@.](?=\p{L}))?/gu;
  const lineKey = (r) => Math.round(r.top + r.height / 2);

  let lines = 0;
  let wordCount = 0;
  const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  const seenFaults = new Set();
  const fault = (f) => {
    if (!seenFaults.has(f)) faults.push(f);
    seenFaults.add(f);
  };
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.data.trim()) continue;
    const holder = node.parentElement;
    if (!holder || !shown(holder) || /^(SCRIPT|STYLE|OPTION|TITLE)$/.test(holder.tagName) || holder.closest("#page-tip")) continue;
    if (modals.length === 0 && holder.closest(".dialog-scrim, .palette-scrim")) continue;
    const text = node.data.trim().replace(/\s+/g, " ").slice(0, 30);
    range.selectNodeContents(node);
    const drawn = [...range.getClientRects()].filter((r) => r.width >= 1 && r.height >= 1);
    if (drawn.length === 0) continue;

    // Text cut by a box it overflows, with no ellipsis or clamp to say so.
    // Text wholly outside such a box is put away on purpose (a folded part);
    // text partly inside it is cut.
    const slack = Math.max(2, parseFloat(getComputedStyle(holder).fontSize) * 0.3);
    let [sideOpen, footOpen] = [true, true];
    for (const c of cuttersOf(holder)) {
      if (!sideOpen && !footOpen) break;
      const inside = drawn.some((r) => r.right > c.l + 1 && r.left < c.r - 1 && r.bottom > c.t + slack && r.top < c.b - slack);
      if (!inside) break;
      const outX = sideOpen && c.x === "cut" && drawn.some((r) => r.left < c.l - 1 || r.right > c.r + 1) && !marked(holder, c.el, "x");
      const outY = footOpen && c.y === "cut" && drawn.some((r) => r.top < c.t - slack || r.bottom > c.b + slack) && !marked(holder, c.el, "y");
      if (outX || outY) {
        fault(`text "${text}" is cut by ${name(c.el).slice(0, 60)} with no ellipsis (${outX ? "at its side" : "at its foot"})`);
        break;
      }
      if (c.x === "scroll") sideOpen = false;
      if (c.y === "scroll") footOpen = false;
    }

    // No word is broken across lines (a cell or column head too narrow for
    // its longest word is the table's fault, not the word's). A digest or a
    // command to copy is marked to break at any character.
    const anywhere = getComputedStyle(holder).wordBreak === "break-all";
    for (const m of anywhere ? [] : node.data.matchAll(PIECE)) {
      wordCount += 1;
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const rows = new Set([...range.getClientRects()].filter((r) => r.width >= 1).map(lineKey));
      if (rows.size > 1) fault(`the word "${m[0].slice(0, 30)}" is broken across ${rows.size} lines (${name(holder).slice(0, 60)})`);
    }

    // Every line lies inside its card.
    let card = holder;
    while (card.parentElement && !isCard(card)) card = card.parentElement;
    // An ellipsis or a clamp puts away what its box does not hold.
    if (marked(holder, card, "x") || marked(holder, card, "y")) continue;
    const cs = getComputedStyle(card);
    const cr = card.getBoundingClientRect();
    const scrolls = /auto|scroll/.test(cs.overflowY);
    for (const line of drawn) {
      lines += 1;
      const outX = line.left < cr.left - 1 || line.right > cr.right + 1;
      const outY = !scrolls && (line.top < cr.top - slack || line.bottom > cr.bottom + slack);
      if (!outX && !outY) continue;
      fault(`text "${text}" runs past its card ${name(card).slice(0, 60)} (${Math.round(line.left)}–${Math.round(line.right)} × ${Math.round(line.top)}–${Math.round(line.bottom)} in ${Math.round(cr.left)}–${Math.round(cr.right)} × ${Math.round(cr.top)}–${Math.round(cr.bottom)})`);
      break;
    }
  }

  // A badge or a short value (a status, a unit, a date with its zone, a
  // change beside its sparkline) is one unit: on one line, cut with an
  // ellipsis where its box is too narrow, never broken between its words.
  // A short value is a box holding only its text (and a drawing), set apart
  // from running text: a box of its own whose words are figures at least
  // half, or a badge's look (capitals, a fixed-width face, a pill's ground
  // or border, a button's label).
  let values = 0;
  for (const el of scope.querySelectorAll("*")) {
    if (/^(SCRIPT|STYLE|OPTION|TITLE|TEXTAREA|SELECT|svg)$/i.test(el.tagName) || el.closest("svg, #page-tip")) continue;
    if ([...el.children].some((c) => !/^(svg|img)$/i.test(c.tagName))) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.data.trim());
    if (own.length === 0) continue;
    const said = el.textContent.trim().replace(/\s+/g, " ");
    if (said.length > 24 || !shown(el)) continue;
    if (modals.length === 0 && el.closest(".dialog-scrim, .palette-scrim")) continue;
    const s = getComputedStyle(el);
    // A pill (an inline box with a ground or a border), a button's label, capitals, a fixed-width face.
    const badge = s.textTransform === "uppercase" || /mono/i.test(s.fontFamily) || el.tagName === "BUTTON" || (s.display.startsWith("inline") && isCard(el));
    // A label ("Revenue from operations", "4 · Financial Quality") may wrap in its cell; a value is figures at least half.
    const pieces = said.split(" ").filter((w) => /[\p{L}\p{N}]/u.test(w));
    const figures = pieces.filter((w) => /\d/.test(w)).length;
    if (!badge && (s.display === "inline" || figures === 0 || figures * 2 < pieces.length)) continue;
    values += 1;
    const mids = [];
    for (const n of own) {
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width >= 1 && r.height >= 1) mids.push([r.top + r.height / 2, r.height]);
    }
    for (const c of el.children) {
      const r = c.getBoundingClientRect();
      if (r.width >= 1 && r.height >= 1) mids.push([r.top + r.height / 2, r.height]);
    }
    mids.sort((a, b) => a[0] - b[0]);
    let rows = mids.length ? 1 : 0;
    for (let i = 1; i < mids.length; i++) if (mids[i][0] - mids[i - 1][0] > Math.min(mids[i][1], mids[i - 1][1]) / 2) rows += 1;
    if (rows > 1) fault(`the short value "${said}" is broken across ${rows} lines (${name(el).slice(0, 60)})`);
  }
  // A short value cut with an ellipsis keeps its whole text in its title
  // (a long text cut, a preview, is read in full where it leads).
  for (const el of scope.querySelectorAll("*")) {
    const s = getComputedStyle(el);
    if (s.textOverflow !== "ellipsis" || el.scrollWidth <= el.clientWidth + 1 || !shown(el) || el.closest("#page-tip")) continue;
    const whole = el.textContent.trim().replace(/\s+/g, " ");
    if (whole && whole.length <= 24 && (el.getAttribute("title") ?? "").trim().replace(/\s+/g, " ") !== whole && !el.closest("[title]")?.getAttribute("title")?.includes(whole) && !el.closest("[data-tip]"))
      fault(`the cut value "${whole.slice(0, 30)}" has not its whole text in its title (${name(el).slice(0, 60)})`);
  }

  // A dialog's action row is in view as the dialog opens, however tall the
  // body: inside the part of the dialog that shows (its scrolled body is not
  // scrolled to reach it) and inside the window.
  for (const dialog of document.querySelectorAll("[role='dialog'][aria-modal='true']")) {
    if (!shown(dialog)) continue;
    const box = dialog.getBoundingClientRect();
    const view = { t: Math.max(0, box.top + dialog.clientTop), b: Math.min(H, box.top + dialog.clientTop + dialog.clientHeight) };
    for (const row of dialog.querySelectorAll(".dialog__actions")) {
      if (!shown(row) || row.closest("[role='dialog']") !== dialog) continue;
      const r = row.getBoundingClientRect();
      if (r.top < view.t - 1 || r.bottom > view.b + 1)
        faults.push(`the action row of ${name(dialog).slice(0, 50)} is not in view without scrolling (${Math.round(r.top)}–${Math.round(r.bottom)} in ${Math.round(view.t)}–${Math.round(view.b)})`);
    }
  }

  // A sheet is as tall as what it holds: between its last part and its
  // action row (or its foot), no empty band taller than a line of its text.
  // A sheet that scrolls is full by definition.
  for (const dialog of document.querySelectorAll("[role='dialog'][aria-modal='true']")) {
    if (!shown(dialog) || dialog.scrollHeight > dialog.clientHeight + 1) continue;
    const ds = getComputedStyle(dialog);
    const box = dialog.getBoundingClientRect();
    const parts = [...dialog.children].filter((el) => shown(el) && !el.matches(".dialog__actions"));
    const row = [...dialog.children].find((el) => el.matches(".dialog__actions") && shown(el));
    if (parts.length === 0) continue;
    const last = Math.max(...parts.map((el) => el.getBoundingClientRect().bottom + parseFloat(getComputedStyle(el).marginBottom)));
    const foot = row ? row.getBoundingClientRect().top : box.bottom - parseFloat(ds.borderBottomWidth) - parseFloat(ds.paddingBottom);
    const gap = parseFloat(ds.rowGap) || 0;
    const line = parseFloat(ds.lineHeight) || parseFloat(ds.fontSize) * 1.2;
    const band = foot - last - gap;
    if (band > line + 1)
      faults.push(`${name(dialog).slice(0, 50)} leaves an empty band of ${Math.round(band)} px above its foot (a line is ${Math.round(line)} px)`);
  }

  // A menu item's shortcut stands apart from its words: on their line, a gap
  // of at least half a letter's height between the last word and the keys.
  for (const item of document.querySelectorAll("[role='menuitem'], [role='option']")) {
    const keys = item.querySelector("kbd");
    if (!keys || !shown(item) || !shown(keys)) continue;
    const k = keys.getBoundingClientRect();
    const words = [];
    const texts = document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
    for (let t = texts.nextNode(); t; t = texts.nextNode()) {
      if (!t.data.trim() || keys.contains(t)) continue;
      range.selectNodeContents(t);
      words.push(...[...range.getClientRects()].filter((r) => r.width >= 1 && r.bottom > k.top + 1 && r.top < k.bottom - 1));
    }
    if (words.length === 0) continue;
    const end = Math.max(...words.map((r) => r.right));
    const start = Math.min(...words.map((r) => r.left));
    const least = parseFloat(getComputedStyle(item).fontSize) / 2;
    const gap = k.left >= start ? k.left - end : start - k.right;
    if (gap < least) faults.push(`the shortcut "${keys.textContent.trim()}" of ${name(item).slice(0, 50)} is ${Math.round(gap)} px from its words (at least ${Math.round(least)})`);
  }

  let boxes = 0;
  for (const el of document.body.querySelectorAll("*")) {
    const s = getComputedStyle(el);
    if (!/auto|scroll/.test(s.overflowX) || !shown(el)) continue;
    boxes += 1;
    if (el.scrollWidth > el.clientWidth + 1) faults.push(`${name(el).slice(0, 60)} scrolls sideways (${el.scrollWidth} in ${el.clientWidth})`);
  }
  if (document.documentElement.scrollWidth > W + 1) faults.push(`the page scrolls sideways (${document.documentElement.scrollWidth} in ${W})`);
  return { faults, controls, lines, words: wordCount, boxes, values };
}

/** The shown tip's faults: outside the window, away from its control, or over a layer its control is not in. */
function inspectTip(controlSelectorIndex) {
  // The page keeps 6 px between a tip and its control; a pixel more for rounding.
  const TIP_REACH = 8;
  const tip = document.getElementById("page-tip");
  const control = document.querySelectorAll("[data-tip]")[controlSelectorIndex];
  if (!tip || tip.hidden || !control) return null;
  const r = tip.getBoundingClientRect();
  const faults = [];
  const label = `tip "${tip.textContent.slice(0, 40)}"`;
  if (r.left < 0 || r.top < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight)
    faults.push(`${label} runs off the window (${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)} in ${window.innerWidth}×${window.innerHeight})`);
  // A tip stands beside its control: the nearest place touching it, a few pixels off at most, never across the screen.
  const c = control.getBoundingClientRect();
  const apart = Math.max(0, c.left - r.right, r.left - c.right, c.top - r.bottom, r.top - c.bottom);
  if (apart > TIP_REACH)
    faults.push(`${label} stands ${Math.round(apart)} px from its control ${control.tagName.toLowerCase()} "${(control.getAttribute("aria-label") || control.textContent).trim().slice(0, 30)}"`);
  // (The update notice is a strip in the page's flow, no layer: a tip may lie over it as over the page.)
  const LAYERS = ".voice > *, [role='dialog'], [role='alertdialog'], [role='menu'], .popover, .dialog-scrim, .palette-scrim";
  for (const layer of document.querySelectorAll(LAYERS)) {
    if (layer.contains(control) || layer.closest("[hidden]")) continue;
    const l = layer.getBoundingClientRect();
    if (l.width === 0 || l.height === 0) continue;
    const overlap = Math.min(r.right, l.right) - Math.max(r.left, l.left) > 0 && Math.min(r.bottom, l.bottom) - Math.max(r.top, l.top) > 0;
    if (!overlap) continue;
    // Drawn over the layer, or under it: what is seen at the overlap's middle.
    const x = (Math.max(r.left, l.left) + Math.min(r.right, l.right)) / 2;
    const y = (Math.max(r.top, l.top) + Math.min(r.bottom, l.bottom)) / 2;
    // The tip takes no pointer: for this one look it does, so the point finds it when it is on top.
    tip.style.pointerEvents = "auto";
    const over = tip.contains(document.elementFromPoint(x, y));
    tip.style.pointerEvents = "";
    if (over) faults.push(`${label} is drawn over ${layer.className || layer.getAttribute("role")}`);
  }
  return faults;
}

/**
 * The voice card's faults as drawn now: its newest question not wholly in
 * the conversation's view (scrolled away, or under the card's header or
 * question box), or a box inside the conversation that scrolls on its own.
 * Null when no card with a turn is drawn.
 */
function inspectVoiceTurn() {
  const card = document.querySelector(".voice:not([hidden]) .voice-card");
  const body = card?.querySelector(".voice-card__body");
  const question = body ? [...body.querySelectorAll(".voice-caption--user")].at(-1) : null;
  if (!question) return null;
  const faults = [];
  const b = body.getBoundingClientRect();
  const view = { t: b.top + body.clientTop, b: b.top + body.clientTop + body.clientHeight };
  const q = question.getBoundingClientRect();
  const words = `"${question.textContent.trim().replace(/\s+/g, " ").slice(0, 40)}"`;
  // The conversation's newest line: the last line of text drawn in it.
  let newest = null;
  const texts = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let t = texts.nextNode(); t; t = texts.nextNode()) {
    if (!t.data.trim() || !t.parentElement || t.parentElement.closest("[hidden]")) continue;
    range.selectNodeContents(t);
    const rects = [...range.getClientRects()].filter((r) => r.width >= 1 && r.height >= 1);
    if (rects.length) newest = { text: t.data.trim().slice(0, 30), r: rects.at(-1) };
  }
  const height = view.b - view.t;
  const fits = !newest || newest.r.bottom - q.top <= height + 1;
  // A long answer (itself taller than the view) is read from its question down.
  const answer = [...body.querySelectorAll(".voice-caption--assistant")].at(-1);
  const long = !!answer && (question.compareDocumentPosition(answer) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0 && answer.getBoundingClientRect().height > height;
  if (newest && !long && (newest.r.top < view.t - 1 || newest.r.bottom > view.b + 1))
    faults.push(`the newest line "${newest.text}" is not in the card's view (${Math.round(newest.r.top)}–${Math.round(newest.r.bottom)} in ${Math.round(view.t)}–${Math.round(view.b)})`);
  // A turn taller than the view shows its last line; its question may then be scrolled past.
  const away = q.top < view.t - 1 || q.bottom > view.b + 1;
  if (away && (fits || long)) faults.push(`the newest turn ${words} is not in the card's view (${Math.round(q.top)}–${Math.round(q.bottom)} in ${Math.round(view.t)}–${Math.round(view.b)})`);
  else if (!away) {
    // A layer over the whole card (a dialog) hides it on purpose: only the card's own parts may not lie over its turn.
    const hit = document.elementFromPoint(q.left + q.width / 2, q.top + q.height / 2);
    if (card.contains(hit) && !question.contains(hit)) faults.push(`the newest turn ${words} is covered by ${hit ? hit.tagName.toLowerCase() + "." + String(hit.className).split(" ")[0] : "nothing"}`);
  }
  // The orb and its caption keep to voice's column, off the page beside it.
  const column = card.parentElement.getBoundingClientRect();
  const presence = card.parentElement.querySelector(".presence")?.getBoundingClientRect();
  if (presence && (presence.left < column.left - 1 || presence.right > column.right + 1))
    faults.push(`the orb and its caption (${Math.round(presence.left)}–${Math.round(presence.right)}) run past voice's column (${Math.round(column.left)}–${Math.round(column.right)})`);
  for (const el of body.querySelectorAll("*")) {
    const st = getComputedStyle(el);
    const scrollsY = /auto|scroll/.test(st.overflowY) && el.scrollHeight > el.clientHeight + 1;
    const scrollsX = /auto|scroll/.test(st.overflowX) && el.scrollWidth > el.clientWidth + 1;
    if (scrollsY || scrollsX) faults.push(`${el.tagName.toLowerCase()}.${String(el.className).split(" ")[0]} scrolls inside the voice card's conversation`);
  }
  return faults;
}

// ---- the screens ----

const screen = (page) => page.getByRole("group", { name: "Screen" });
const tab = (page, name) => screen(page).getByRole("button", { name, exact: true }).click();
const toResearch = async (page) => {
  await tab(page, "Research");
  await page.getByRole("group", { name: "Research type" }).getByRole("button", { name: "Stocks", exact: true }).click();
};
const dialogNamed = (page, name) => page.getByRole("dialog", { name, exact: true });
const escapeUntilGone = async (page, locator) => {
  await page.keyboard.press("Escape");
  await locator.waitFor({ state: "detached" });
};

// Each screen: how to reach it from the research desk and what shows it is
// drawn, then how to leave it.
const SCREENS = [
  { name: "research-list", go: async (page) => { await toResearch(page); await page.getByRole("list", { name: "Dossiers" }).waitFor(); } },
  {
    name: "research-dossier",
    go: async (page) => {
      await toResearch(page);
      await page.getByRole("list", { name: "Dossiers" }).locator("[data-subject='RELIANCE']").click();
      await page.getByRole("complementary", { name: "Dossier rail" }).waitFor();
    },
  },
  ...[
    ["statements", "Statements", "Supply statements — RELIANCE"],
    ["macro", "Macro", "Macro sheet — RELIANCE"],
    ["export", "Export", "Export RELIANCE"],
    ["restart", "Restart", "Restart RELIANCE from stage 1?"],
  ].map(([name, button, title]) => ({
    name: `dossier-${name}`,
    go: async (page) => {
      await page.locator("[data-surface='research']").getByRole("button", { name: button, exact: true }).click();
      await dialogNamed(page, title).waitFor();
    },
    leave: (page) => escapeUntilGone(page, dialogNamed(page, title)),
  })),
  ...[
    ["new-research", "New Research", "New research"],
    ["inputs", "Inputs (4)", "Research inputs"],
    ["calculators", "Sizing", "Position calculators"],
  ].map(([name, button, title]) => ({
    name: `research-${name}`,
    go: async (page) => {
      await toResearch(page);
      await page.getByRole("button", { name: button, exact: true }).click();
      await dialogNamed(page, title).waitFor();
    },
    leave: (page) => escapeUntilGone(page, dialogNamed(page, title)),
  })),
  {
    name: "ipo-offering",
    go: async (page) => {
      await tab(page, "Research");
      await page.getByRole("group", { name: "Research type" }).getByRole("button", { name: "IPOs", exact: true }).click();
      const box = page.getByRole("searchbox", { name: "Issuer or IPO name" });
      await box.fill("Aurora");
      await box.press("Enter");
      await page.getByRole("list", { name: "Discovery results" }).locator("[data-candidate='ipo-aurora']").getByRole("button", { name: "Open Aurora Cables Limited" }).click();
      await page.locator("[data-offering='ipo-aurora']").getByText("2 / 9 filed").waitFor();
    },
  },
  {
    name: "ipo-restart",
    go: async (page) => {
      await page.locator("[data-offering='ipo-aurora']").getByRole("button", { name: "Restart", exact: true }).click();
      await dialogNamed(page, "Restart IPO analysis?").waitFor();
    },
    leave: (page) => escapeUntilGone(page, dialogNamed(page, "Restart IPO analysis?")),
  },
  {
    name: "ipo-audit",
    go: async (page) => {
      await tab(page, "Research");
      await page.getByRole("group", { name: "Research type" }).getByRole("button", { name: "System audit", exact: true }).click();
      await page.getByRole("textbox", { name: "Subject (e.g. TCS)" }).waitFor();
    },
  },
  {
    name: "portfolio",
    go: async (page) => {
      await tab(page, "Portfolio");
      await page.getByRole("button", { name: "Equities 3" }).waitFor();
    },
  },
  {
    name: "portfolio-index",
    go: async (page) => {
      await page.getByRole("region", { name: "MARKETS" }).getByRole("button", { name: /^NIFTY 50/ }).click();
      await dialogNamed(page, "NIFTY 50").waitFor();
    },
    leave: (page) => escapeUntilGone(page, dialogNamed(page, "NIFTY 50")),
  },
  {
    name: "portfolio-holding",
    go: async (page) => {
      await tab(page, "Portfolio");
      await page.locator(".portfolio__rows .portfolio__row", { hasText: "RELIANCE" }).click();
      await page.getByRole("complementary", { name: "Holding" }).getByText("PREV CLOSE", { exact: false }).waitFor();
    },
  },
  {
    name: "portfolio-chart",
    go: async (page) => {
      await page.getByRole("complementary", { name: "Holding" }).getByRole("button", { name: "Chart", exact: true }).click();
      await dialogNamed(page, "RELIANCE").getByRole("img", { name: /^28 points/ }).waitFor();
    },
    leave: (page) => escapeUntilGone(page, dialogNamed(page, "RELIANCE")),
  },
  {
    name: "portfolio-import",
    go: async (page) => {
      await tab(page, "Portfolio");
      await page.getByRole("button", { name: "Import holdings…" }).click();
      await dialogNamed(page, "Import holdings").waitFor();
    },
    leave: (page) => escapeUntilGone(page, dialogNamed(page, "Import holdings")),
  },
  {
    name: "chat",
    go: async (page) => {
      // The chat reads the core's state when first shown: its context meter's budget.
      await useCase(page, "state.get", "chat-context");
      await tab(page, "Chat");
      await page.getByRole("textbox", { name: "Message Tarn" }).waitFor();
    },
  },
  {
    name: "chat-open",
    go: async (page) => {
      await page.getByRole("list", { name: "Chats" }).getByRole("button", { name: /^How concentrated is my portfolio/ }).first().click();
      await page.locator(".chat-header .chat-meter").getByText("COMPACTED").waitFor();
    },
    leave: (page) => useCase(page, "state.get", "settings"),
  },
  {
    name: "account-menu",
    go: async (page) => {
      await page.locator(".account-footer__who").click();
      await page.getByRole("menu", { name: "Account menu" }).waitFor();
    },
    leave: async (page) => {
      await page.keyboard.press("Escape");
      await page.getByRole("menu", { name: "Account menu" }).waitFor({ state: "detached" });
    },
  },
  {
    name: "market",
    go: async (page) => {
      await screen(page).getByRole("button", { name: /^Market/ }).click();
      await page.getByRole("heading", { name: "Banks dragged the Nifty lower" }).waitFor();
    },
  },
  {
    name: "news",
    go: async (page) => {
      await page.getByRole("button", { name: "News", exact: true }).click();
      await page.getByRole("button", { name: "Back", exact: true }).waitFor();
      await page.locator(".news-column").getByText("RBI holds rates", { exact: false }).first().waitFor();
    },
    leave: async (page) => {
      await page.getByRole("button", { name: "Back", exact: true }).click();
      await screen(page).waitFor();
    },
  },
  {
    name: "chip-popover",
    go: async (page) => {
      await page.locator(".toolbar").getByRole("button", { name: /^Ready/ }).click();
      await dialogNamed(page, "Tarn status").waitFor();
    },
    leave: (page) => escapeUntilGone(page, dialogNamed(page, "Tarn status")),
  },
  {
    name: "palette",
    go: async (page) => {
      await page.keyboard.press("Control+k");
      await dialogNamed(page, "Command palette").waitFor();
    },
    leave: (page) => escapeUntilGone(page, dialogNamed(page, "Command palette")),
  },
  ...["Account", "Models", "Connections", "Plugins", "Preferences", "Support"].map((title, i, all) => ({
    name: `settings-${title.toLowerCase()}`,
    go: async (page) => {
      if ((await page.locator("[data-surface='settings']").count()) === 0) {
        await page.keyboard.press("Control+Comma");
        await page.locator("[data-surface='settings']").waitFor();
      }
      await page.locator(".settings__panes").getByRole("button", { name: new RegExp(`^${title}`) }).click();
      await page.locator(".settings__detail h2", { hasText: title }).waitFor();
    },
    // Settings is left after its last pane.
    leave: i === all.length - 1 ? async (page) => {
      await page.keyboard.press("Escape");
      await page.locator("[data-surface='settings']").waitFor({ state: "detached" });
    } : undefined,
  })),
  // The dialogs a settings pane opens: the pane, the button and the dialog's title.
  ...[
    ["settings-delete-sheet", "Account", "Delete Account…", "Delete account"],
    ["settings-this-sheet", "Support", "Build diagnostic file…", "This is exactly what will be sent"],
    ["settings-plugins-add", "Plugins", "Add yours…", "Add your financial source"],
    ["settings-import-csv", "Connections", "Replace CSV…", "Import holdings (CSV)"],
  ].map(([name, pane, button, title]) => ({
    name,
    go: async (page) => {
      await page.keyboard.press("Control+Comma");
      await page.locator(".settings__panes").getByRole("button", { name: new RegExp(`^${pane}`) }).click();
      await page.getByRole("button", { name: button }).click();
      await dialogNamed(page, title).waitFor();
    },
    leave: async (page) => {
      await escapeUntilGone(page, dialogNamed(page, title));
      await page.keyboard.press("Escape");
      await page.locator("[data-surface='settings']").waitFor({ state: "detached" });
    },
  })),
];

// The overlays each screen is seen under.
const OFFERED = { revision: 2, phase: "available", offerId: "o1", version: "0.3.0", currentVersion: "0.2.18" };
const DOWNLOADING = { revision: 3, phase: "downloading", offerId: "o1", version: "0.3.0", currentVersion: "0.2.18", downloaded: 3_000_000, total: 8_000_000 };
const OVERLAYS = [
  { name: "plain" },
  { name: "voice", voice: true },
  { name: "offered", notice: OFFERED },
  { name: "downloading", notice: DOWNLOADING },
  { name: "voice-offered", voice: true, notice: OFFERED },
  { name: "voice-downloading", voice: true, notice: DOWNLOADING },
];
const SIZES = [
  [1040, 680],
  [1400, 900],
];
// The states whose screenshots are kept.
const SHOT = new Set(["plain", "voice", "voice-offered", "voice-downloading"]);

const suite = servedSuite();

async function openSwept([width, height], overlay) {
  const { page, problems } = await newDeskPage(suite, PICKS, { answers: ANSWERS });
  const config = {
    list: data("research.state", "list"),
    subjects: { RELIANCE: data("research.state", "reliance-done") },
    offerings: { "ipo-aurora": data("ipo.state", "full") },
  };
  await page.addInitScript({ content: `(${readsByQuery.toString()})(${JSON.stringify(config)});` });
  await page.addInitScript(echoTurn);
  await page.clock.install();
  page.setDefaultTimeout(10_000);
  await page.setViewportSize({ width, height });
  await showDesk(page, suite);
  if (overlay.voice) {
    await page.getByRole("button", { name: "Wake Tarn" }).click();
    const card = page.getByRole("region", { name: "Voice mode" });
    await card.waitFor();
    // One turn in the card, as a user has it after a question: its
    // confirmation answered, so the card follows the question.
    await card.getByLabel("Question or transcript").fill("How fresh is my book?");
    await card.getByRole("button", { name: "Send" }).click();
    await card.getByRole("button", { name: "Cancel", exact: true }).click();
    await card.getByRole("list", { name: "Action results" }).getByText("Cancelled").waitFor();
  }
  if (overlay.notice) {
    await emit(page, "update://state", overlay.notice);
    await page.getByTestId("update-notice").waitFor();
  }
  return { page, problems };
}

/** Points at each control with a tip on the screen and checks the tip drawn. */
async function sweepTips(page) {
  const faults = [];
  let tips = 0;
  const count = await page.locator("[data-tip]").count();
  for (let i = 0; i < count; i++) {
    const at = await page.evaluate((i) => {
      const el = document.querySelectorAll("[data-tip]")[i];
      if (!el || el.closest("[hidden], [inert]")) return null;
      const r = el.getBoundingClientRect();
      if (r.width < 2 || r.height < 2) return null;
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) return null;
      return el.contains(document.elementFromPoint(x, y)) ? { x, y } : null;
    }, i);
    if (!at) continue;
    await page.mouse.move(at.x, at.y);
    await page.clock.runFor(600);
    const found = await page.evaluate(inspectTip, i);
    if (found === null) continue;
    tips += 1;
    faults.push(...found);
  }
  await page.mouse.move(1, 1);
  await page.clock.runFor(100);
  // A reader would give a control described by a tip not drawn whatever the tip says next.
  const described = await page.evaluate(() =>
    document.getElementById("page-tip")?.hidden ? [...document.querySelectorAll("[aria-describedby~='page-tip']")].map((el) => el.textContent.trim().slice(0, 40)) : [],
  );
  for (const d of described) faults.push(`"${d}" is described by a tip that is not drawn`);
  return { faults, tips };
}

const zoomLevel = (page) => page.evaluate(() => document.documentElement.style.getPropertyValue("--zoom") || "1");
async function zoomTo(page, key, level) {
  for (let i = 0; i < 12 && (await zoomLevel(page)) !== level; i++) await page.keyboard.press(key);
  assert.equal(await zoomLevel(page), level, `${key} reaches zoom ${level}`);
  await frames(page);
}

/**
 * The voice card's turn as drawn, then with the interface zoomed in to the
 * third step (Ctrl+= three times from 1) and to 1.5, then back at 1; null
 * when no card with a turn shows.
 */
async function zoomedVoiceTurn(page, shotName) {
  const plain = await page.evaluate(inspectVoiceTurn);
  if (plain === null) return null;
  const faults = [...plain];
  for (const level of ["1.3", "1.5"]) {
    await zoomTo(page, "Control+Equal", level);
    const found = await page.evaluate(inspectVoiceTurn);
    await saveShot(page, SUITE, `1040x680-${shotName}-zoom-${level}`);
    faults.push(...(found ?? ["the voice card's turn is gone"]).map((f) => `at zoom ${level}: ${f}`));
  }
  await zoomTo(page, "Control+0", "1");
  return faults;
}

// The text checks, each with a small page that shows its fault and one
// beside it that must pass: every row's page is inspected as a screen is.
const TEXT_CHECKS = [
  { row: "a badge cut at its box's side", html: `<div style="width:60px;overflow:hidden;white-space:nowrap">COMPACTED badge</div>`, fault: /"COMPACTED badge" is cut by div .*at its side/ },
  { row: "the same cut marked by an ellipsis, its text in its title", html: `<div title="COMPACTED badge" style="width:60px;overflow:hidden;white-space:nowrap;text-overflow:ellipsis">COMPACTED badge</div>`, fault: null },
  { row: "lines cut at a box's foot", html: `<p style="width:120px;height:1.2em;line-height:1.2;overflow:hidden">a title that takes three lines in this box</p>`, fault: /is cut by p .*at its foot/ },
  { row: "the same lines clamped", html: `<p style="width:120px;line-height:1.2;overflow:hidden;display:-webkit-box;-webkit-box-orient:vertical;-webkit-line-clamp:1">a title that takes three lines in this box</p>`, fault: null },
  { row: "lines scrolled inside a box that a clipping box holds", html: `<div style="overflow:hidden;height:60px"><div style="overflow:auto;height:60px;width:120px"><p style="margin:0">${"line ".repeat(60)}</p></div></div>`, fault: null },
  { row: "a word broken across lines", html: `<p style="width:40px;overflow-wrap:anywhere">9/9 STAGES</p>`, fault: /the word "STAGES" is broken across/ },
  { row: "an address broken inside a name", html: `<p style="width:110px;overflow-wrap:anywhere;font-family:monospace">hello@tarnagent.invalid</p>`, fault: /the word "(?:hello@|tarnagent\.|invalid)" is broken across/ },
  { row: "an address broken after its @ and its dot", html: `<p style="width:110px;font-family:monospace">hello@<wbr>tarnagent.<wbr>invalid</p>`, fault: null },
  { row: "a digest marked to break at any character", html: `<p style="width:90px;word-break:break-all;font-family:monospace">9f86d081884c7d659a2feaa0c55ad015a3bf4f1b</p>`, fault: null },
  {
    row: "a dialog's action row below its fold",
    html: `<div role="dialog" aria-modal="true" style="height:200px;overflow:auto"><div style="height:400px">the form</div><div class="dialog__actions"><button>Cancel</button></div></div>`,
    fault: /the action row of div .* is not in view without scrolling/,
  },
  {
    row: "the same row kept at the dialog's foot",
    html: `<div role="dialog" aria-modal="true" style="height:200px;overflow:auto"><div style="height:400px">the form</div><div class="dialog__actions" style="position:sticky;bottom:0;background:#fff"><button>Cancel</button></div></div>`,
    fault: null,
  },
  { row: "a badge broken between its words", html: `<p style="width:60px"><strong>INFY</strong> <span style="font-family:monospace;text-transform:uppercase">on hold</span></p>`, fault: /the short value "on hold" is broken across 2 lines \(span/ },
  { row: "the same badge cut whole", html: `<p style="width:60px"><strong>INFY</strong> <span class="unit" title="on hold" style="display:inline-block;max-width:100%;overflow:hidden;white-space:nowrap;text-overflow:ellipsis;vertical-align:bottom;font-family:monospace;text-transform:uppercase">on hold</span></p>`, fault: null },
  { row: "a value cut with no title", html: `<div style="width:40px;overflow:hidden;white-space:nowrap;text-overflow:ellipsis">14 Dec 2026, 10:58 IST</div>`, fault: /the cut value "14 Dec 2026, 10:58 IST" has not its whole text in its title/ },
  { row: "the same value cut, its text in its title", html: `<div title="14 Dec 2026, 10:58 IST" style="width:40px;overflow:hidden;white-space:nowrap;text-overflow:ellipsis">14 Dec 2026, 10:58 IST</div>`, fault: null },
  { row: "a change dropped under its sparkline", html: `<div style="width:80px"><svg width="64" height="24"></svg> -0.80%</div>`, fault: /the short value "-0.80%" is broken across 2 lines \(div/ },
  { row: "the same change kept beside its sparkline", html: `<div title="-0.80%" style="width:80px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis"><svg width="64" height="24"></svg> -0.80%</div>`, fault: null },
  { row: "a short phrase of running text wrapping at its line's end", html: `<p style="width:150px">Your keys stay on <strong>this computer</strong> either way.</p>`, fault: null },
  {
    row: "a sheet taller than what it holds",
    html: `<div role="dialog" aria-modal="true" style="height:320px;display:flex;flex-direction:column;gap:8px;line-height:1.5"><p style="margin:0">Header: symbol, exchange, qty.</p><p style="margin:0">Imported 1 holding(s).</p><div class="dialog__actions" style="margin-top:auto"><button>Close</button></div></div>`,
    fault: /div "Header: .*" leaves an empty band of \d+ px above its foot/,
  },
  {
    row: "the same sheet as tall as what it holds",
    html: `<div role="dialog" aria-modal="true" style="display:flex;flex-direction:column;gap:8px;line-height:1.5"><p style="margin:0">Header: symbol, exchange, qty.</p><p style="margin:0">Imported 1 holding(s).</p><div class="dialog__actions" style="margin-top:auto"><button>Close</button></div></div>`,
    fault: null,
  },
  {
    row: "a menu item's shortcut against its words",
    html: `<div role="menu"><button role="menuitem" style="display:flex;font:16px sans-serif">Check for Updates…<kbd style="margin-left:3px">Ctrl+U</kbd></button></div>`,
    fault: /the shortcut "Ctrl\+U" of button "Check for Updates…Ctrl\+U" is \d px from its words/,
  },
  {
    row: "the same shortcut apart from its words",
    html: `<div role="menu"><button role="menuitem" style="display:flex;gap:24px;font:16px sans-serif">Check for Updates…<kbd>Ctrl+U</kbd></button></div>`,
    fault: null,
  },
];

// The voice card's check, each row with a small card of a header, a
// conversation and a question box.
const voiceCard = (conversation, scrollTop, caption = "Idle") => `
  <div class="voice" style="display:flex;flex-direction:column-reverse;align-items:flex-end;width:300px;margin-left:200px">
  <div class="presence" style="display:flex;gap:8px"><button aria-label="Tarn" style="flex:none;width:40px;height:40px"></button><p style="margin:0;white-space:nowrap">${caption}</p></div>
  <section class="voice-card" style="display:flex;flex-direction:column;height:240px;width:300px;overflow:hidden">
    <header style="flex:none;height:40px">Tarn</header>
    <div class="voice-card__body" style="flex:1;min-height:0;overflow:auto">${conversation}</div>
    <form style="flex:none;height:60px"><textarea aria-label="Question or transcript"></textarea></form>
  </section></div>
  <script>document.querySelector(".voice-card__body").scrollTop = ${scrollTop};</script>`;
const NOTES = `<p style="height:200px;margin:0">Notes about voice on this computer.</p>`;
const TURN = `<ol><li class="voice-caption voice-caption--user"><span>You</span><p>How fresh is my book?</p></li><li class="voice-caption"><p>This morning.</p></li></ol>`;
const RESULT = `<div class="voice-answer" style="height:100px">INFY 1510.5 INR · delayed</div><ul class="voice-receipts"><li>Opened news.</li></ul>`;
const VOICE_CHECKS = [
  { row: "a turn taller than the view, its last line below it", html: voiceCard(NOTES + TURN + RESULT, 200), fault: /the newest line "Opened news\." is not in the card's view/ },
  { row: "the same turn followed to its last line", html: voiceCard(NOTES + TURN + RESULT, 1000), fault: null },
  { row: "the newest turn scrolled below the notes", html: voiceCard(NOTES + TURN, 0), fault: /the newest turn "You ?How fresh is my book\?" is not in the card's view/ },
  { row: "the newest turn in view", html: voiceCard(NOTES + TURN, 200), fault: null },
  {
    row: "an answer that scrolls inside the conversation",
    html: voiceCard(NOTES + TURN + `<div class="voice-answer" style="height:30px;overflow:auto"><p style="height:90px">a long answer</p></div>`, 200),
    fault: /div\.voice-answer scrolls inside the voice card's conversation/,
  },
  {
    row: "an orb's caption wider than voice's column",
    html: voiceCard(NOTES + TURN, 200, "Your book was last refreshed this morning. INFY trades at 1,510.50."),
    fault: /the orb and its caption \(-?\d+–\d+\) run past voice's column/,
  },
];

// The tip's check, each row with a control and the page's tip drawn where the row puts it.
const tipAt = (left, top) => `
  <button data-tip="Voice mode (Ctrl+Shift+V)" style="position:fixed;left:600px;top:20px;width:100px;height:30px">Wake Tarn</button>
  <div id="page-tip" role="tooltip" style="position:fixed;left:${left}px;top:${top}px;width:220px;height:24px">Voice mode (Ctrl+Shift+V)</div>`;
const TIP_CHECKS = [
  { row: "a tip far left of and below its control", html: tipAt(400, 110), fault: /tip "Voice mode \(Ctrl\+Shift\+V\)" stands \d+ px from its control button "Wake Tarn"/ },
  { row: "a tip just below its control", html: tipAt(560, 56), fault: null },
  { row: "a tip just left of its control", html: tipAt(374, 23), fault: null },
];

test("the sweep's checks: each finds its fault and passes the form beside it", async () => {
  const page = await suite.browser.context.newPage();
  for (const [check, rows] of [
    [async () => (await page.evaluate(inspect)).faults, TEXT_CHECKS],
    [async () => page.evaluate(inspectVoiceTurn), VOICE_CHECKS],
    [async () => page.evaluate(inspectTip, 0), TIP_CHECKS],
  ]) {
    for (const { row, html, fault } of rows) {
      await page.setContent(`<!doctype html><body style="margin:16px;font:16px sans-serif">${html}</body>`);
      const faults = await check();
      if (fault === null) assert.deepEqual(faults, [], row);
      else assert.ok(faults.some((f) => fault.test(f)), `${row}: ${JSON.stringify(faults)}`);
    }
  }
  await page.close();
});

for (const size of SIZES) {
  for (const overlay of OVERLAYS) {
    test(`the sweep at ${size.join("×")}, ${overlay.name}`, async () => {
      const { page, problems } = await openSwept(size, overlay);
      const totals = { screens: 0, controls: 0, lines: 0, words: 0, boxes: 0, values: 0, tips: 0, zoomed: 0 };
      const faults = [];
      for (const s of SCREENS) {
        await s.go(page);
        // Two rendering updates: the layout after the last change is the one drawn.
        await frames(page);
        const seen = await page.evaluate(inspect);
        const tips = await sweepTips(page);
        if (overlay.voice && size === SIZES[0]) {
          const zoomed = await zoomedVoiceTurn(page, `${overlay.name}-${s.name}`);
          if (zoomed !== null) {
            totals.zoomed += 1;
            seen.faults.push(...zoomed);
          }
        }
        totals.screens += 1;
        totals.controls += seen.controls;
        totals.lines += seen.lines;
        totals.words += seen.words;
        totals.boxes += seen.boxes;
        totals.values += seen.values;
        totals.tips += tips.tips;
        for (const f of [...seen.faults, ...tips.faults]) faults.push(`${s.name}: ${f}`);
        if (SHOT.has(overlay.name)) await saveShot(page, SUITE, `${size.join("x")}-${overlay.name}-${s.name}`);
        if (s.leave) await s.leave(page);
      }
      console.log(
        `sweep ${size.join("×")} ${overlay.name}: ${totals.screens} screens, ${totals.controls} controls, ${totals.lines} text lines, ${totals.words} words, ${totals.boxes} scrolling boxes, ${totals.values} short values, ${totals.tips} tips, ${totals.zoomed} voice turns at zoom 1.3 and 1.5; ${faults.length} faults`,
      );
      for (const f of faults) console.log(`  ${f}`);
      assert.deepEqual(faults, [], `faults at ${size.join("×")}, ${overlay.name}`);
      assert.deepEqual(problems.pageErrors, []);
      await page.close();
    });
  }
}
