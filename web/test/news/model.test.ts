import { afterEach, describe, expect, it, vi } from "vitest";
import { THUMBNAIL_BUSY } from "../../src/generated/texts";
import type { Feed, GatherAnswer, Story } from "../../src/screens/news/answers";
import {
  feedHealth,
  fetchedAt,
  freshnessBars,
  imageLink,
  lookbackWindow,
  monogram,
  statusTag,
  storyAge,
  storyLink,
  theme,
  warnings,
} from "../../src/screens/news/model";
import { BUSY_RETRIES, ThumbnailCache, fetchThumbnail } from "../../src/screens/news/thumbs";
import { installFakeHost } from "../../test-support/host";

const NOW = Date.UTC(2026, 8, 14, 12, 0, 0);
const story = (extra: Partial<Story>): Story => ({ title: "A", ...extra });
const answer = (extra: Partial<GatherAnswer>): GatherAnswer => ({ ok: true, items: [story({})], ...extra });

describe("the status tag", () => {
  const rows: [string, Parameters<typeof statusTag>[0], string][] = [
    ["error with data", { error: "x", answer: answer({ freshness: "fresh" }), loading: false, connected: true }, "Saved stories"],
    ["error without data", { error: "x", answer: undefined, loading: false, connected: true }, "Unavailable"],
    ["data", { error: null, answer: answer({ freshness: "recent" }), loading: true, connected: true }, "Recent"],
    ["data without freshness", { error: null, answer: answer({}), loading: false, connected: true }, "Unknown"],
    ["loading", { error: null, answer: undefined, loading: true, connected: true }, "Loading…"],
    ["offline", { error: null, answer: undefined, loading: false, connected: false }, "Waiting for engine"],
  ];
  for (const [name, input, want] of rows) it(name, () => expect(statusTag(input), name).toBe(want));
});

describe("warnings above the stories", () => {
  const stale = "Best available data is stale — treat as uncertain context, not live tape.";
  const rows: [string, Partial<GatherAnswer>, string[]][] = [
    ["fresh, nothing failed", { freshness: "fresh" }, []],
    ["stale with stories", { freshness: "stale" }, [stale]],
    ["unknown freshness", { freshness: null }, ["Best available data is unknown — treat as uncertain context, not live tape."]],
    ["stale without stories", { freshness: "stale", items: [] }, []],
    [
      "failed providers as names and objects, unnamed ones skipped",
      { freshness: "fresh", providers_failed: ["gdelt", { provider: "newsapi", error: "429" }, { error: "x" }] },
      ["gdelt, newsapi failed to respond — showing the remaining coverage."],
    ],
  ];
  for (const [name, extra, want] of rows) {
    it(name, () => expect(warnings(answer(extra)).map((w) => w.text), name).toEqual(want));
  }
  it("each warning carries its own action", () => {
    const got = warnings(answer({ freshness: "stale", providers_failed: ["a"] })).map((w) => w.action);
    expect(got).toEqual(["Re-fetch", "Retry sources"]);
  });
});

describe("the lookback window", () => {
  const rows: [number | null | undefined, string][] = [
    [24, "24h"],
    [48, "48h"],
    [72, "3d"],
    [49, "2d"],
    [6, "6h"],
    [null, "lookback"],
    [undefined, "lookback"],
    [0, "lookback"],
  ];
  for (const [hours, want] of rows) it(`${hours} hours`, () => expect(lookbackWindow(hours), String(hours)).toBe(want));
});

describe("feed health", () => {
  const feed = (extra: Partial<Feed>): Feed => ({ name: "Mint", url: "https://m.example/rss", ...extra });
  const rows: [string, Feed, string][] = [
    ["healthy", feed({ health: "ok" }), "Mint: healthy"],
    [
      "failing with last good age",
      feed({ health: "failing", last_error: "timeout", last_ok_at: NOW / 1000 - 3 * 3600 }),
      "Mint: failing (timeout) — last good 3h ago",
    ],
    ["failing, good under a minute ago", feed({ health: "failing", last_error: "timeout", last_ok_at: NOW / 1000 - 20 }), "Mint: failing (timeout) — last good just now"],
    ["failing, status as reason", feed({ health: "failing", last_status: 503 }), "Mint: failing (503) — never succeeded"],
    ["failing, no reason", feed({ health: "failing" }), "Mint: failing (unreachable) — never succeeded"],
    ["not fetched yet", feed({ health: null }), "Mint: not fetched yet"],
    ["url when unnamed", feed({ name: null, health: "ok" }), "https://m.example/rss: healthy"],
  ];
  for (const [name, f, want] of rows) it(name, () => expect(feedHealth(f, NOW), name).toBe(want));
});

describe("story ages and links", () => {
  const sec = NOW / 1000;
  const rows: [string, Partial<Story>, string][] = [
    ["seconds ago", { published_at: sec - 20 }, "just now"],
    ["minutes", { published_at: sec - 5 * 60 }, "5m"],
    ["hours in milliseconds", { published_at: NOW - 2 * 3600_000 }, "2h"],
    ["days as ISO text", { published_at: "2026-09-11T12:00:00Z" }, "3d"],
    ["no time, freshness word", { freshness: "recent" }, "recent"],
    ["nothing", {}, "undated"],
  ];
  for (const [name, extra, want] of rows) it(name, () => expect(storyAge(story(extra), NOW), name).toBe(want));

  const links: [string, string | null, string | null][] = [
    ["https kept", "https://a.example/x", "https://a.example/x"],
    ["http upgraded", "http://a.example/x", "https://a.example/x"],
    ["user info refused", "https://me@a.example/x", null],
    ["password refused", "http://me:pw@a.example/x", null],
    ["other scheme refused", "ftp://a.example/x", null],
  ];
  for (const [name, url, want] of links) {
    it(`link: ${name}`, () => {
      expect(storyLink(story({ url })), name).toBe(want);
      expect(imageLink(story({ image_url: url })), name).toBe(want);
    });
  }
  it("the monogram is the source's first letter, else the provider's, else W", () => {
    expect(monogram(story({ source: "mint" }))).toBe("M");
    expect(monogram(story({ provider: "gdelt" }))).toBe("G");
    expect(monogram(story({}))).toBe("W");
  });
});

describe("the fetched time, in the computer's zone", () => {
  // Built from local fields so the expectation holds under every TZ the suite runs in.
  const rows: [string, Date, string][] = [
    ["afternoon", new Date(2026, 8, 14, 21, 5), "14 Sep 2026 at 9:05 PM"],
    ["just after midnight", new Date(2026, 0, 2, 0, 7), "2 Jan 2026 at 12:07 AM"],
    ["noon", new Date(2026, 11, 31, 12, 0), "31 Dec 2026 at 12:00 PM"],
  ];
  for (const [name, date, want] of rows) {
    it(name, () => {
      expect(fetchedAt(date.getTime() / 1000), `${name} in seconds`).toBe(want);
      expect(fetchedAt(date.getTime()), `${name} in milliseconds`).toBe(want);
    });
  }
  it("an unknown time reads empty", () => expect(fetchedAt(null)).toBe(""));
});

describe("health details", () => {
  it("bars are a share of the stories, at least 0.12", () => {
    const items = Array.from({ length: 10 }, () => story({}));
    const bars = freshnessBars(answer({ items, digest: { by_freshness: { fresh: 7, recent: 1, stale: 2 } } }));
    expect(bars.map((b) => [b.name, b.share])).toEqual([
      ["fresh", 0.7],
      ["recent", 0.12],
      ["stale", 0.2],
      ["unknown", 0.12],
    ]);
  });
  const themes: [string, string, ReturnType<typeof theme>][] = [
    ["tag and source", "[Policy] RBI holds rates (Mint)", { tag: "P", headline: "RBI holds rates", source: "Mint" }],
    ["bare", "Rupee steady", { tag: "•", headline: "Rupee steady", source: null }],
  ];
  for (const [name, bullet, want] of themes) it(`theme: ${name}`, () => expect(theme(bullet), name).toEqual(want));
});

describe("the thumbnail caches", () => {
  it("drop the least recently used entry by count", () => {
    const cache = new ThumbnailCache(2, 1000, 2);
    cache.store("a", "data:image/png;1");
    cache.store("b", "data:image/png;2");
    cache.get("a");
    cache.store("c", "data:image/png;3");
    expect([cache.get("a"), cache.get("b"), cache.get("c")], "b was the oldest").toEqual([
      "data:image/png;1",
      undefined,
      "data:image/png;3",
    ]);
    cache.fail("x");
    cache.fail("y");
    cache.failed("x");
    cache.fail("z");
    expect([cache.failed("x"), cache.failed("y"), cache.failed("z")], "failures: y was the oldest").toEqual([true, false, true]);
  });
  it("drop by characters but never the last entry for size alone", () => {
    const cache = new ThumbnailCache(10, 10, 2);
    cache.store("a", "123456");
    cache.store("b", "1234");
    expect(cache.size, "exactly at the bound").toEqual({ entries: 2, chars: 10, failures: 0 });
    cache.store("c", "12");
    expect([cache.get("a"), cache.get("b"), cache.get("c")], "a dropped for size").toEqual([undefined, "1234", "12"]);
    cache.store("huge", "x".repeat(50));
    expect(cache.size, "the oversized entry stays alone").toEqual({ entries: 1, chars: 50, failures: 0 });
    cache.store("huge", "x".repeat(5));
    expect(cache.size, "a restored link counts once").toEqual({ entries: 1, chars: 5, failures: 0 });
  });
});

describe("asking the host for a thumbnail", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const IMAGE = "data:image/png;base64,iVBORw0KGgo=";
  const LINK = "https://img.example/a.png";
  const busy = () => Promise.reject(THUMBNAIL_BUSY);
  const notImage = () => Promise.reject("That link is not a supported image.");
  const image = () => IMAGE;
  // Each row: the host's answers to successive asks, then what the page ends
  // with: the answer, the asks made, and what the caches hold for the link.
  const rows: [name: string, answers: (() => unknown)[], want: { found: string | null; asks: number; stored: boolean; failed: boolean }][] = [
    ["an image at once", [image], { found: IMAGE, asks: 1, stored: true, failed: false }],
    ["busy, then an image", [busy, image], { found: IMAGE, asks: 2, stored: true, failed: false }],
    ["busy twice, then an image", [busy, busy, image], { found: IMAGE, asks: 3, stored: true, failed: false }],
    ["not an image: remembered, not asked again", [notImage], { found: null, asks: 1, stored: false, failed: true }],
    ["busy, then not an image", [busy, notImage], { found: null, asks: 2, stored: false, failed: true }],
    ["a text that is no image", [() => "javascript:alert(1)"], { found: null, asks: 1, stored: false, failed: true }],
    [
      "busy every time: given up after the last retry, not remembered",
      Array.from({ length: BUSY_RETRIES + 2 }, () => busy),
      { found: null, asks: BUSY_RETRIES + 1, stored: false, failed: false },
    ],
  ];
  for (const [name, answers, want] of rows) {
    it(name, async () => {
      vi.useFakeTimers();
      let asks = 0;
      installFakeHost({ handlers: { news_thumbnail: () => answers[asks++]!() } });
      const cache = new ThumbnailCache();
      const fetching = fetchThumbnail(LINK, cache);
      // Longer than every wait together, however the waits are stretched.
      await vi.advanceTimersByTimeAsync(10 * 60_000);
      expect(await fetching, name).toBe(want.found);
      expect(asks, `${name}: asks`).toBe(want.asks);
      expect(cache.get(LINK) !== undefined, `${name}: stored`).toBe(want.stored);
      expect(cache.failed(LINK), `${name}: remembered as a failure`).toBe(want.failed);
    });
  }

  // The waits between asks while the host stays busy, read off the fake
  // clock, with the random stretch fixed: none, a half-way one and nearly
  // the largest.
  for (const random of [0, 0.5, 0.999]) {
    it(`waits 0.5, 1, 2, 4 and 8 s between asks, stretched by half of ${random}`, async () => {
      vi.useFakeTimers();
      vi.spyOn(Math, "random").mockReturnValue(random);
      const askedAt: number[] = [];
      installFakeHost({ handlers: { news_thumbnail: () => (askedAt.push(Date.now()), busy()) } });
      const fetching = fetchThumbnail(LINK, new ThumbnailCache());
      await vi.advanceTimersByTimeAsync(10 * 60_000);
      expect(await fetching).toBeNull();
      const waits = askedAt.slice(1).map((at, i) => at - askedAt[i]!);
      const want = [500, 1000, 2000, 4000, 8000].map((ms) => ms * (1 + random / 2));
      expect(waits.length, "one wait before each retry").toBe(want.length);
      // The fake clock runs timers at whole milliseconds.
      waits.forEach((ms, i) => expect(Math.abs(ms - want[i]!), `wait ${i + 1}: ${ms} ms`).toBeLessThanOrEqual(1));
    });
  }

  // Stopped while the host answers busy: nothing more is asked, no timer is
  // left, and the link is not remembered as a failure.
  const stopRows: [name: string, stopAt: "waiting" | "asking"][] = [
    ["stopped during the wait after a busy answer", "waiting"],
    ["stopped while an ask is out, which then answers busy", "asking"],
  ];
  for (const [name, stopAt] of stopRows) {
    it(name, async () => {
      vi.useFakeTimers();
      let asks = 0;
      let answerBusy: (() => void) | undefined;
      installFakeHost({
        handlers: {
          news_thumbnail: () => {
            asks++;
            if (stopAt === "waiting") return busy();
            return new Promise((_, reject) => (answerBusy = () => reject(THUMBNAIL_BUSY)));
          },
        },
      });
      const stop = new AbortController();
      const cache = new ThumbnailCache();
      let ended: string | null | undefined;
      void fetchThumbnail(LINK, cache, stop.signal).then((found) => (ended = found));
      await vi.advanceTimersByTimeAsync(0);
      expect(asks, "asked once").toBe(1);
      if (stopAt === "waiting") expect(vi.getTimerCount(), "a wait before the next ask").toBe(1);
      stop.abort();
      answerBusy?.();
      await vi.advanceTimersByTimeAsync(0);
      expect(ended, "ended at once without an image").toBeNull();
      expect(vi.getTimerCount(), "no wait left behind").toBe(0);
      await vi.advanceTimersByTimeAsync(10 * 60_000);
      expect(asks, "nothing asked after stopping").toBe(1);
      expect(cache.failed(LINK), "not remembered as a failure").toBe(false);
    });
  }
});
