// The news wire and the market tab in Chromium with the fake host: a core
// scripted in the page answers news.* and marketMove.*, the fake host answers
// news_thumbnail with a data URL and records open_external. Each test fails on
// a policy violation, console error, page error or ACL refusal; screenshots go
// to the suite's folder.
import assert from "node:assert/strict";
import { test } from "node:test";
import { servedSuite } from "./browser.mjs";
import { calls, clean, newDeskPage, showDesk, text } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-news-market";
const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPj/HwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// The scripted core: each operation named in `answers` is answered in the page.
function scriptedCore(answers) {
  const host = window.__TARN__;
  const invoke = (cmd, args) => {
    const { operation } = args || {};
    if (cmd !== "core_request" || !(operation in answers)) return host.invoke(cmd, args);
    window.__TARN_FAKE__.calls.push({ cmd, args, label: "main", refused: false });
    let answer = answers[operation];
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

async function open(answers) {
  const { page, problems } = await newDeskPage(suite, {}, { answers: { open_external: null, news_thumbnail: PIXEL } });
  await page.clock.install({ time: NOW * 1000 });
  await page.addInitScript({ content: `(${scriptedCore.toString()})(${JSON.stringify(answers)});` });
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
