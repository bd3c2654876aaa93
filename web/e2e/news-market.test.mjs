// The news wire and the market tab in Chromium with the fake host: a core
// scripted in the page answers news.* and marketMove.*, the fake host answers
// news_thumbnail with a data URL and records open_external. Each test fails on
// a policy violation, console error, page error or ACL refusal; screenshots go
// to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import zlib from "node:zlib";
import { hostTexts } from "../scripts/gen-contracts.mjs";
import { servedSuite } from "./browser.mjs";
import { fixture } from "../test-support/fixtures.js";
import { calls, clean, emit, holdOperation, newDeskPage, showDesk, text } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-news-market";
const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPj/HwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// The scripted core: each operation named in `answers` is answered in the
// page; a test changes them later with `answer`.
function scriptedCore(answers) {
  const host = window.__TARN__;
  window.__CORE_ANSWERS__ = answers;
  const invoke = (cmd, args) => {
    const { operation } = args || {};
    const current = window.__CORE_ANSWERS__;
    if (cmd !== "core_request" || !(operation in current)) return host.invoke(cmd, args);
    window.__TARN_FAKE__.calls.push({ cmd, args, label: "main", refused: false });
    let answer = current[operation];
    if (operation === "marketMove.state") answer = { ...answer, now_ts: Math.floor(Date.now() / 1000) };
    return Promise.resolve([200, answer]);
  };
  Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: host.listen }), configurable: true });
}

const NOW = Math.floor(Date.UTC(2026, 8, 14, 9, 30, 0) / 1000); // 15:00 IST
const WIRE = {
  ok: true,
  market: "india",
  as_of: NOW - 120,
  freshness: "stale",
  lookback_hours: 24,
  coverage: 2,
  providers_failed: ["gdelt", { provider: "newsapi", error: "429" }],
  digest: { bullets: ["[Policy] RBI holds the repo rate (Mint)"], by_freshness: { stale: 2 } },
  signals: { catalysts: [{ term: "rate cut", count: 3 }], risks: [], conflicts: [] },
  items: [
    { title: "RBI holds rates", url: "http://wire.example/rbi", source: "Mint", published_at: NOW - 1800, image_url: "http://img.example/rbi.png", trust_tier: 1, source_count: 3, matched_keywords: ["rbi", "rates"] },
    { title: "Rupee steady", url: "https://wire.example/rupee", source: "business line", published_at: NOW - 7200 },
  ],
};
const NEWS_STATE = { feeds: [
  { name: "Mint", url: "https://mint.example/rss", category: "india", enabled: true, health: "ok" },
  { name: "ET", url: "https://et.example/rss", category: "india", enabled: true, health: "failing", last_error: "timeout" },
] };
const LOCKED = { clock: { phase: "locked", unlocks_at: NOW + 2400, session_date: "2026-09-14" }, report: null, limits: { runs_cap: 8 } };

const suite = servedSuite();

// `then`: scripts that wrap the page's bridge after the scripted core.
async function open(answers, picks = {}, then = []) {
  const { page, problems } = await newDeskPage(suite, picks, { answers: { open_external: null, news_thumbnail: PIXEL } });
  await page.clock.install({ time: NOW * 1000 });
  await page.addInitScript({ content: `(${scriptedCore.toString()})(${JSON.stringify(answers)});` });
  for (const content of then) await page.addInitScript({ content });
  await showDesk(page, suite);
  return { page, problems };
}

test("the wire: stories with thumbnails and monograms, warnings, health, opening a story", async () => {
  const { page, problems } = await open({ "news.gather": WIRE, "news.state": NEWS_STATE, "marketMove.state": LOCKED });
  await page.getByRole("button", { name: "News" }).click();
  await text(page, "RBI holds rates").waitFor();
  await text(page, "Best available data is stale — treat as uncertain context, not live tape.").waitFor();
  await text(page, "gdelt, newsapi failed to respond — showing the remaining coverage.").waitFor();
  await text(page, "Tier 1").waitFor();
  await text(page, "×3 outlets").waitFor();
  await text(page, "30m").waitFor();
  await page.locator(`img[src="${PIXEL}"]`).waitFor();
  await page.locator(".news-thumb--monogram", { hasText: "B" }).waitFor();
  const asked = (await calls(page)).filter((c) => c.cmd === "news_thumbnail").map((c) => c.args.url);
  assert.deepEqual(asked, ["https://img.example/rbi.png"], "http asked as https, once");
  await saveShot(page, SUITE, "news-wire");

  await page.getByText("Source health and coverage").click();
  await text(page, "Mint: healthy").waitFor();
  await text(page, "ET: failing (timeout) — never succeeded").waitFor();
  await saveShot(page, SUITE, "news-health");

  await page.getByRole("button", { name: /RBI holds rates/ }).click();
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "open_external"));
  const opened = (await calls(page)).filter((c) => c.cmd === "open_external").map((c) => c.args);
  assert.deepEqual(opened, [{ url: "https://wire.example/rbi" }]);
  await clean(page, problems);
});

test("the thumbnails switch's tip says what a click did while the pointer rests on it", async () => {
  const { page, problems } = await open({ "news.gather": WIRE, "news.state": NEWS_STATE, "marketMove.state": LOCKED });
  await page.getByRole("button", { name: "News" }).click();
  await text(page, "RBI holds rates").waitFor();
  const toggle = page.getByRole("switch", { name: "Article thumbnails" });
  const tip = page.getByRole("tooltip");
  await toggle.hover();
  await tip.getByText("Thumbnails on — loading an image reveals your IP to that publisher's CDN. Click to disable.", { exact: true }).waitFor();
  await toggle.click();
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  assert.equal(await tip.textContent(), "Thumbnails off — click to enable image loading.", "the tip at once, the pointer unmoved");
  await saveShot(page, SUITE, "news-thumbnails-tip-off");
  await toggle.click();
  assert.equal(await tip.textContent(), "Thumbnails on — loading an image reveals your IP to that publisher's CDN. Click to disable.");
  await page.mouse.move(0, 0);
  await tip.waitFor({ state: "hidden" });
  await clean(page, problems);
});

// ---- thumbnails while the host is busy preparing images ----

/** A solid 16×16 RGB PNG as a data URL. */
function solidPng([r, g, b]) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(16, 0);
  head.writeUInt32BE(16, 4);
  head.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: 16 }, () => [r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: 16 }, () => row)));
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", head), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
  return `data:image/png;base64,${png.toString("base64")}`;
}

// The host's decode pool as the page meets it: two renders run at once and
// eight more wait; one more is answered with the host's busy sentence at
// once. Each render takes `ms`. The fake host still sees (and grants) every
// call; its fixed answer only stands for "allowed".
function slowDecodes({ images, busy, ms }) {
  const host = window.__TARN__;
  const stats = { asked: {}, busy: 0, mostWaiting: 0 };
  window.__DECODES__ = stats;
  const waiting = [];
  let running = 0;
  const next = () => {
    while (running < 2 && waiting.length > 0) {
      const done = waiting.shift();
      running++;
      setTimeout(() => {
        running--;
        done();
        next();
      }, ms);
    }
  };
  const invoke = (cmd, args) => {
    if (cmd !== "news_thumbnail") return host.invoke(cmd, args);
    return host.invoke(cmd, args).then(() => {
      stats.asked[args.url] = (stats.asked[args.url] || 0) + 1;
      if (waiting.length >= 8) {
        stats.busy++;
        return Promise.reject(busy);
      }
      return new Promise((resolve, reject) => {
        waiting.push(() => (args.url in images ? resolve(images[args.url]) : reject("That link is not a supported image.")));
        stats.mostWaiting = Math.max(stats.mostWaiting, waiting.length);
        next();
      });
    });
  };
  Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: host.listen }), configurable: true });
}

test("the wire: forty thumbnails through a slow, busy host all end drawn", async () => {
  const [{ text: busy }] = hostTexts();
  const colours = Array.from({ length: 40 }, (_, i) => [(i * 53) % 256, (i * 97 + 80) % 256, (i * 29 + 160) % 256]);
  const items = colours.map((_, i) => ({
    title: `Story ${i + 1}`,
    url: `https://wire.example/story-${i + 1}`,
    source: String.fromCharCode(65 + (i % 26)) + "wire",
    published_at: NOW - 600,
    image_url: `https://img.example/story-${i + 1}.png`,
  }));
  const images = Object.fromEntries(items.map((item, i) => [item.image_url, solidPng(colours[i])]));
  const wire = { ...WIRE, freshness: "fresh", providers_failed: [], coverage: items.length, items };
  const decodes = `(${slowDecodes.toString()})(${JSON.stringify({ images, busy, ms: 150 })});`;
  const { page, problems } = await open({ "news.gather": wire, "news.state": NEWS_STATE, "marketMove.state": LOCKED }, {}, [decodes]);
  await page.getByRole("button", { name: "News" }).click();
  await text(page, "Story 40").waitFor();
  // Some links were answered busy and wait with their monogram.
  await page.waitForFunction(() => window.__DECODES__.busy > 0);
  assert.ok((await page.locator(".news-thumb--monogram").count()) > 0, "monograms while the host is busy");
  await saveShot(page, SUITE, "news-thumbnails-busy");

  // Every image ends drawn, however many times its link was answered busy.
  await page.waitForFunction(() => document.querySelectorAll("img.news-thumb").length === 40, null, { timeout: 60_000 });
  const drawn = await page.locator("img.news-thumb").evaluateAll((imgs) => imgs.map((i) => i.getAttribute("src")));
  assert.deepEqual(drawn, items.map((item) => images[item.image_url]), "each story its own image, in order");
  assert.equal(await page.locator(".news-thumb--monogram").count(), 0, "no monogram left");
  const stats = await page.evaluate(() => window.__DECODES__);
  assert.ok(stats.busy >= 30, `the host was busy for most of the first asks (${stats.busy})`);
  assert.ok(stats.mostWaiting <= 8, "never more than eight waiting");
  assert.deepEqual(Object.keys(stats.asked).sort(), Object.keys(images).sort(), "every link asked");
  await page.locator(".news-story").nth(39).scrollIntoViewIfNeeded();
  await saveShot(page, SUITE, "news-thumbnails-all-drawn");
  await clean(page, problems);
  await page.close();
});

test("the market tab: locked with a live countdown", async () => {
  const { page, problems } = await open({ "marketMove.state": LOCKED });
  await page.getByRole("button", { name: /^Market/ }).first().click();
  await text(page, "Today's report unlocks after the close · 15:40 IST · in 40 min").waitFor();
  await text(page, "The first report builds itself after today's close, at 15:40 IST, while the app is open.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Run again" }).isDisabled(), true);
  await page.clock.runFor(60_000);
  await text(page, "Today's report unlocks after the close · 15:40 IST · in 39 min").waitFor();
  await saveShot(page, SUITE, "market-locked");
  await clean(page, problems);
});

// ---- the rest of the wire and the market tab, answered from the fixtures ----

/** A recorded operation answer's data. */
const recorded = (name, caseName) => fixture(name, caseName).data;
/** Changes the scripted core's answers from now on. */
const answer = (page, changes) => page.evaluate((c) => Object.assign(window.__CORE_ANSWERS__, c), changes);
const operations = async (page, name) => (await calls(page)).filter((c) => c.cmd === "core_request" && c.args.operation === name).map((c) => c.args);
const marketTab = (page) => page.getByRole("group", { name: "Screen" }).getByRole("button", { name: /^Market/ });
const REPORTED = recorded("marketMove.state", "reported");

/** Tab presses until the focused element's text (else aria-label) matches. */
async function tabUntil(page, pattern, most = 80) {
  for (let i = 0; i <= most; i++) {
    const focused = await page.evaluate(() => (document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent || "").trim());
    if (pattern.test(focused)) return;
    await page.keyboard.press("Tab");
  }
  assert.fail(`Tab never reached ${pattern}`);
}

test("the wire: offline, gave up, then no stories", async () => {
  const { page, problems } = await open({ "news.gather": recorded("news.gather", "empty"), "news.state": recorded("news.state", "feeds"), "marketMove.state": REPORTED });
  await emit(page, "core://crashed", { detail: "The research core exited with status 3." });
  await page.getByRole("button", { name: "News" }).click();
  await text(page, "Core not connected").waitFor();
  await text(page, "Waiting for engine").waitFor();
  assert.equal((await operations(page, "news.gather")).length, 0, "no gather while offline");
  await saveShot(page, SUITE, "news-offline");
  await emit(page, "core://restart-exhausted", {});
  await text(page, "The core gave up restarting").waitFor();
  await page.getByRole("button", { name: "Restart Core", exact: true }).waitFor();
  await saveShot(page, SUITE, "news-gave-up");
  await emit(page, "core://ready", {});
  await emit(page, "core://hydrated", {});
  await text(page, "No stories in the last 24h for this market.").waitFor();
  await text(page, "The wire keeps listening — new coverage appears here automatically.").waitFor();
  assert.deepEqual((await operations(page, "news.gather")).map((a) => a.body), [{ market: "india", silent: true, lookback_hours: 24, topics: [], max_items: 25 }]);
  await saveShot(page, SUITE, "news-empty");
  await clean(page, problems);
  await page.close();
});

test("the market tab: due, then Run now refused by the cooldown", async () => {
  const { page, problems } = await open({ "marketMove.state": recorded("marketMove.state", "due"), "marketMove.run": recorded("marketMove.run", "cooldown") });
  await marketTab(page).click();
  await text(page, "The close is in. Today's report builds itself at 15:10 IST · in 10 min.").waitFor();
  await text(page, "Run the first report now. It reads the close, the filings and the news, then explains the move.").waitFor();
  await saveShot(page, SUITE, "market-due");
  await page.getByRole("button", { name: "Run now" }).click();
  await text(page, "Run again is cooling down for two minutes, to spare the news sources' daily limits.").waitFor();
  assert.deepEqual((await operations(page, "marketMove.run")).map((a) => a.body), [{ trigger: "manual" }]);
  await saveShot(page, SUITE, "market-cooldown-refused");
  await clean(page, problems);
  await page.close();
});

test("the market tab: running with its progress, then Stop", async () => {
  const { page, problems } = await open({
    "marketMove.state": recorded("marketMove.state", "running"),
    "marketMove.progress": recorded("marketMove.progress", "running"),
    "marketMove.report": recorded("marketMove.report", "full"),
    "marketMove.cancel": recorded("marketMove.cancel", "ok"),
  });
  await marketTab(page).click();
  await text(page, "Reading today's market · manual").waitFor();
  await text(page, "Step 2 of 9 · Harvest").waitFor();
  await text(page, "Reading NSE filings · 12 of 40").waitFor();
  await page.locator(".mm-rail__now", { hasText: "Harvest" }).waitFor();
  await page.locator(".mm-facts dd", { hasText: /^1 m 1[5-9] s$/ }).waitFor();
  assert.deepEqual((await operations(page, "marketMove.progress"))[0].query, { id: "run-14-2", after: "0" });
  await saveShot(page, SUITE, "market-running");
  await answer(page, { "marketMove.state": REPORTED });
  await page.getByRole("button", { name: "Stop" }).click();
  await page.getByRole("button", { name: "Run again" }).waitFor();
  assert.deepEqual((await operations(page, "marketMove.cancel")).map((a) => a.body), [{ id: "run-14-2" }]);
  await clean(page, problems);
  await page.close();
});

test("the market tab: a full report, and a reason's stock opens its dossier on the research tab", async () => {
  const { page, problems } = await open({ "marketMove.state": REPORTED, "marketMove.report": recorded("marketMove.report", "full") });
  await marketTab(page).click();
  await text(page, "Mon 14 Sep · NSE close").waitFor();
  await page.getByRole("heading", { name: "Banks dragged the Nifty lower" }).waitFor();
  await text(page, "Where the points came from").first().waitFor();
  await text(page, "liquidity and flows · banks, NBFCs · strong strength · 1 receipt").waitFor();
  await page.getByRole("heading", { name: "Bad for markets, good for people" }).waitFor();
  await page.getByRole("heading", { name: "Good for markets, bad for people" }).waitFor();
  await text(page, "Since the last run: HDFC Bank's filing added; the IT reason moved up.").waitFor();
  await text(page, "Overnight news. It is never used to explain the close.").waitFor();
  await text(page, "Ran manually 14:50 IST · 2 sources · 12 claims checked, 3 dropped · Research, not advice.").waitFor();
  await text(page, "Previous report · Fri 11 Sep").waitFor();
  assert.equal(await page.locator("a", { hasText: "Rupee fixing" }).count(), 0, "a receipt with user info is not a link");
  await saveShot(page, SUITE, "market-full");
  await page.locator("[data-tip='Open the HDFCBANK dossier in Research']").click();
  await page.getByRole("group", { name: "Screen" }).getByRole("button", { name: "Research", pressed: true }).waitFor();
  await page.locator("[data-surface='research']").waitFor();
  await clean(page, problems);
  await page.close();
});

test("the market tab offline: the last report stays readable and runs wait", async () => {
  const { page, problems } = await open({ "marketMove.state": REPORTED, "marketMove.report": recorded("marketMove.report", "full") });
  await marketTab(page).click();
  await page.getByRole("heading", { name: "Banks dragged the Nifty lower" }).waitFor();
  await emit(page, "core://crashed", { detail: "The research core exited with status 3." });
  await text(page, "Engine offline. The last report stays readable; it updates when the engine reconnects.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Run again" }).isDisabled(), true, "no run while offline");
  await page.getByRole("heading", { name: "Banks dragged the Nifty lower" }).waitFor();
  await saveShot(page, SUITE, "market-offline");
  await clean(page, problems);
  await page.close();
});

test("the market tab first shown offline, with a report named but never read: the offline text", async () => {
  const { page, problems } = await open({ "marketMove.state": REPORTED, "marketMove.report": recorded("marketMove.report", "full") });
  // The watcher has read the state, which names the report; the tab was never shown.
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.args?.operation === "marketMove.state"));
  await emit(page, "core://crashed", { detail: "The research core exited with status 3." });
  await marketTab(page).click();
  await text(page, "The report opens once the engine reconnects.").waitFor();
  assert.equal(await text(page, "Reading the market report").count(), 0, "nothing is being read");
  assert.equal((await calls(page)).filter((c) => c.args?.operation === "marketMove.report").length, 0, "no report read offline");
  await saveShot(page, SUITE, "market-offline-unread");
  await clean(page, problems);
  await page.close();
});

test("the market tab: thin, partial and data-only reports, and no model", async () => {
  const { page, problems } = await open({ "marketMove.state": REPORTED, "marketMove.report": recorded("marketMove.report", "thin") });
  await marketTab(page).click();
  await text(page, "Only 1 reason met the evidence bar today.").waitFor();
  await page.getByRole("list", { name: "Coverage" }).getByText("global cues").waitFor();
  await saveShot(page, SUITE, "market-thin");

  // A new run id brings the next report; the watcher marks it on its next read.
  await answer(page, { "marketMove.report": recorded("marketMove.report", "partial"), "marketMove.state": { ...REPORTED, report: { ...REPORTED.report, run_id: "run-14-2" } } });
  await page.clock.runFor(61_000);
  await text(page, /· Run again once news is out$/).waitFor();

  await answer(page, {
    "marketMove.report": recorded("marketMove.report", "data-only"),
    "marketMove.state": { ...REPORTED, report: { ...REPORTED.report, run_id: "run-14-3", status: "data_only" }, requirements: { llm: "stub" } },
  });
  await page.clock.runFor(61_000);
  await text(page, "Data only: no model wrote reasons for this report. It shows the move, the contributors, breadth and the ranked evidence.").waitFor();
  assert.equal(await text(page, "No model is connected, so reports carry data only. Connect one in Settings → Models for written reasons.").count(), 0);
  await text(page, "Built automatically 14:50 IST (automatic after the close) · 2 sources · 0 claims checked, 0 dropped · Research, not advice.").waitFor();
  await saveShot(page, SUITE, "market-data-only");

  await answer(page, { "marketMove.state": recorded("marketMove.state", "no-model") });
  await page.clock.runFor(61_000);
  await text(page, "No model connected").waitFor();
  await text(page, "Without a model the report shows the move, contributors and breadth only. Connect one for written reasons.").waitFor();
  await saveShot(page, SUITE, "market-no-model");
  await page.getByRole("button", { name: "Open Models" }).click();
  await page.locator("[data-surface='settings']").waitFor();
  await clean(page, problems);
  await page.close();
});

test("the RSS feeds block in the rss plugin's sheet", async () => {
  const { page, problems } = await open({ "news.state": recorded("news.state", "feeds"), "news.feedSet": recorded("news.feedSet", "ok"), "marketMove.state": REPORTED }, {
    "plugins.list": "rss-installed",
  });
  await page.keyboard.press("Control+Comma");
  await page.locator("[data-surface='settings']").waitFor();
  await page.locator(".settings__panes").getByRole("button", { name: /^Plugins/ }).click();
  await page.getByRole("button", { name: "Manage RSS feeds" }).click();
  const block = page.getByTestId("rss-feeds");
  await block.getByText("Reuters World").waitFor();
  await block.getByText(" · risk · global").waitFor();
  assert.equal(await block.getByRole("switch", { name: "Reuters World enabled" }).getAttribute("aria-checked"), "false");
  await saveShot(page, SUITE, "rss-feeds");
  const readsBefore = (await operations(page, "news.state")).length;
  await block.getByRole("switch", { name: "Reuters World enabled" }).click();
  await page.waitForFunction((n) => window.__TARN_FAKE__.calls.filter((c) => c.args?.operation === "news.state").length > n, readsBefore);
  assert.deepEqual((await operations(page, "news.feedSet")).map((a) => a.body), [{ url: "https://world.example/rss", enabled: true }]);
  await clean(page, problems);
  await page.close();
});

test("keyboard only: market chips, Update, a story, the health section, Run now, Stop and a reason's stock", async () => {
  const due = { ...REPORTED, due: { trigger: "auto_close", at: NOW + 600 }, report: { ...REPORTED.report, session_date: "2026-09-11" } };
  const { page, problems } = await open({
    "news.gather": recorded("news.gather", "wire"),
    "news.state": recorded("news.state", "feeds"),
    "marketMove.state": due,
    "marketMove.report": recorded("marketMove.report", "full"),
    "marketMove.run": recorded("marketMove.run", "started"),
    "marketMove.progress": recorded("marketMove.progress", "running"),
    "marketMove.cancel": recorded("marketMove.cancel", "ok"),
  });
  await page.getByRole("button", { name: "News" }).focus();
  await page.keyboard.press("Enter");
  await text(page, "RBI holds rates").waitFor();

  await tabUntil(page, /^Macro$/);
  await page.keyboard.press("Enter");
  await page.getByRole("group", { name: "Market" }).getByRole("button", { name: "Macro", pressed: true }).waitFor();
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Space");
  await page.getByRole("group", { name: "Market" }).getByRole("button", { name: "India", pressed: true }).waitFor();

  await tabUntil(page, /^Update$/);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.args?.operation === "news.gather" && c.args.body.silent === false));

  await tabUntil(page, /RBI holds rates/);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "open_external"));

  await tabUntil(page, /^Source health and coverage/);
  await page.keyboard.press("Enter");
  await text(page, "Mint: healthy").waitFor();

  await tabUntil(page, /^Back$/);
  await page.keyboard.press("Enter");
  await tabUntil(page, /^Market/);
  await page.keyboard.press("Enter");
  await text(page, "The close is in. Today's report builds itself at 15:10 IST · in 10 min.").waitFor();

  await answer(page, { "marketMove.state": recorded("marketMove.state", "running") });
  await tabUntil(page, /^Run now$/);
  await page.keyboard.press("Enter");
  await text(page, "Step 2 of 9 · Harvest").waitFor();
  assert.deepEqual((await operations(page, "marketMove.run")).map((a) => a.body), [{ trigger: "manual" }]);

  await answer(page, { "marketMove.state": REPORTED });
  await page.getByRole("button", { name: "Stop" }).waitFor();
  await tabUntil(page, /^Stop$/);
  await page.keyboard.press("Space");
  await page.getByRole("button", { name: "Run again" }).waitFor();
  assert.deepEqual((await operations(page, "marketMove.cancel")).map((a) => a.body), [{ id: "run-14-2" }]);

  await tabUntil(page, /^HDFCBANK/);
  await page.keyboard.press("Enter");
  await page.getByRole("group", { name: "Screen" }).getByRole("button", { name: "Research", pressed: true }).waitFor();
  await clean(page, problems);
  await page.close();
});

test("the market tab: a double click starts one run or one stop", async () => {
  const rows = [
    { row: "Run now", state: "due", operation: "marketMove.run", extra: { "marketMove.run": recorded("marketMove.run", "cooldown") } },
    {
      row: "Stop",
      state: "running",
      operation: "marketMove.cancel",
      extra: { "marketMove.progress": recorded("marketMove.progress", "running"), "marketMove.cancel": recorded("marketMove.cancel", "ok") },
    },
  ];
  for (const r of rows) {
    const { page, problems } = await open({ "marketMove.state": recorded("marketMove.state", r.state), ...r.extra });
    await marketTab(page).click();
    const button = page.locator(".mm-actions button", { hasText: r.row });
    await button.waitFor();
    const hold = await holdOperation(page, r.operation);
    await button.dblclick();
    await page.waitForFunction((op) => window.__held[op].count > 0, r.operation);
    assert.equal(await hold.held(), 1, `${r.row}: one request while the first is in flight`);
    await hold.release();
    await page.waitForFunction((op) => window.__TARN_FAKE__.calls.some((c) => c.args?.operation === op), r.operation);
    assert.equal((await operations(page, r.operation)).length, 1, `${r.row}: one request in all`);
    await clean(page, problems);
    await page.close();
  }
});

test("the market report's links and lists wear the app's styles", async () => {
  const { page, problems } = await open({ "marketMove.state": REPORTED, "marketMove.report": recorded("marketMove.report", "full") });
  await marketTab(page).click();
  await page.getByRole("heading", { name: "Banks dragged the Nifty lower" }).waitFor();
  const looks = await page.evaluate(() => {
    const probe = document.createElement("button");
    probe.className = "link";
    document.body.append(probe);
    const accent = getComputedStyle(probe).color;
    probe.remove();
    const report = document.querySelector(".mm");
    return {
      accent,
      links: [...report.querySelectorAll("a")].map((a) => [a.textContent, getComputedStyle(a).color]),
      lists: [...report.querySelectorAll("ul")].map((ul) => [ul.className || ul.parentElement.querySelector("h3, h4")?.textContent || "list", getComputedStyle(ul).listStyleType, getComputedStyle(ul).paddingLeft]),
    };
  });
  assert.ok(looks.links.length > 0, "the report has links");
  for (const [name, color] of looks.links) assert.equal(color, looks.accent, `link ${name}: the accent colour`);
  assert.ok(looks.lists.length > 0, "the report has lists");
  for (const [name, type, pad] of looks.lists) assert.ok(!(type === "disc" && pad === "40px"), `list ${name}: not the browser's default bullets (${type}, ${pad})`);
  await saveShot(page, SUITE, "market-full-styled");
  await clean(page, problems);
  await page.close();
});
