import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NewsScreen } from "../../src/screens/news/NewsScreen";
import { RssFeeds } from "../../src/screens/settings/RssFeeds";
import { clearWireFailures } from "../../src/screens/news/api/wire";
import { GATHER_FAILED } from "../../src/screens/news/texts";
import { BUSY_RETRIES } from "../../src/screens/news/thumbs";
import { THUMBNAIL_BUSY } from "../../src/generated/texts";
import { handleKeyDown } from "../../src/shell/keys";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { countsAsActivity } from "../../src/status/chip";
import { installFakeHost } from "../../test-support/host";

interface Call {
  operation: string;
  body: { market?: string; silent?: boolean } | null;
}

const story = (n: number, extra: Record<string, unknown> = {}) => ({
  title: `Story ${n}`,
  url: `https://wire.example/${n}`,
  source: "mint",
  freshness: "fresh",
  ...extra,
});
const gathered = (market: string, items: unknown[] = [story(1)]) => ({
  ok: true,
  market,
  as_of: 1_789_000_000,
  items,
  coverage: items.length,
  freshness: "fresh",
  lookback_hours: 24,
});

/**
 * A fake core: every call is recorded; a gather answers from `gatherWith`
 * unless the test holds it, in which case it waits for `release`.
 */
function fakeCore(options: { gatherWith?: (market: string, silent: boolean) => unknown; thumbnail?: (url: string) => unknown } = {}) {
  const calls: Call[] = [];
  const thumbnails: string[] = [];
  const held: { market: string; resolve(value: unknown): void }[] = [];
  let hold = false;
  const host = installFakeHost({
    handlers: {
      core_request: (args: { operation: string; body: Call["body"] }) => {
        calls.push({ operation: args.operation, body: args.body });
        if (args.operation === "news.state") return [200, { feeds: [] }];
        const market = args.body?.market ?? "";
        if (hold) return new Promise((resolve) => held.push({ market, resolve }));
        const answer = options.gatherWith ? options.gatherWith(market, args.body?.silent ?? true) : gathered(market);
        if (answer instanceof Error) return Promise.reject({ kind: "http", detail: answer.message });
        return [200, answer];
      },
      news_thumbnail: (args: { url: string }) => {
        thumbnails.push(args.url);
        return options.thumbnail ? options.thumbnail(args.url) : Promise.reject({ kind: "refused", detail: "not an image" });
      },
    },
  });
  const gathers = (market?: string) =>
    calls.filter((c) => c.operation === "news.gather" && (market === undefined || c.body?.market === market));
  return {
    host,
    calls,
    thumbnails,
    gathers,
    held,
    holdGathers: (on: boolean) => void (hold = on),
  };
}

function renderNews(shown = true, strict = false) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const view = render(
    <QueryClientProvider client={client}>
      <NewsScreen shown={shown} />
    </QueryClientProvider>,
    { reactStrictMode: strict },
  );
  return {
    client,
    rerender: (nextShown: boolean) =>
      view.rerender(
        <QueryClientProvider client={client}>
          <NewsScreen shown={nextShown} />
        </QueryClientProvider>,
      ),
    unmount: view.unmount,
  };
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

let visibility: DocumentVisibilityState = "visible";
function setVisibility(state: DocumentVisibilityState) {
  visibility = state;
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  clearWireFailures();
  visibility = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "news", newsMarket: "india" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the wire's timer", () => {
  it("gathers the selected market only; switching keeps the other's stories", async () => {
    const core = fakeCore();
    const { client } = renderNews();
    await advance(0);
    expect(core.gathers("india").map((c) => c.body), "India on open, silent").toEqual([
      { market: "india", silent: true, lookback_hours: 24, topics: [], max_items: 25 },
    ]);
    await advance(0);
    expect(screen.getByText("Story 1")).toBeTruthy();

    // India's timed gather is in flight when Macro is chosen.
    core.holdGathers(true);
    await advance(30_000);
    expect(core.gathers("india").length, "India's second gather started").toBe(2);
    act(() => ui().selectNewsMarket("macro"));
    await advance(0);
    expect(core.gathers("macro").length, "Macro gathered at once").toBe(1);
    core.holdGathers(false);
    act(() => {
      for (const h of core.held.splice(0)) h.resolve([200, gathered(h.market, [story(h.market === "india" ? 2 : 3)])]);
    });
    await advance(0);
    expect(screen.getByText("Story 3"), "Macro's stories shown").toBeTruthy();

    await advance(90_000);
    expect(core.gathers("india").length, "India no longer refreshed").toBe(2);
    expect(core.gathers("macro").length, "Macro every 30 s").toBe(4);

    const india = client.getQueryData<{ items: { title: string }[] }>(["news", "wire", "india"]);
    expect(india?.items.map((i) => i.title), "India's late answer was kept in its cache").toEqual(["Story 2"]);
  });

  it("stops while the window is hidden, the screen hidden or the core disconnected, and resumes", async () => {
    const core = fakeCore();
    const view = renderNews();
    await advance(0);
    const steps: [name: string, change: () => void, active: boolean][] = [
      ["window hidden", () => setVisibility("hidden"), false],
      ["window visible", () => setVisibility("visible"), true],
      ["screen hidden", () => view.rerender(false), false],
      ["screen shown", () => view.rerender(true), true],
      ["disconnected", () => ui().setConn("disconnected"), false],
      ["connected", () => ui().setConn("connected"), true],
    ];
    for (const [name, change, active] of steps) {
      const before = core.gathers().length;
      act(change);
      await advance(95_000);
      // Resuming gathers at once, then at 30, 60 and 90 s.
      expect(core.gathers().length - before, name).toBe(active ? 4 : 0);
    }
  });
});

describe("the status chip's view of the wire", () => {
  it("counts a first gather and a forced one, not a timed refetch", async () => {
    const core = fakeCore();
    const { client } = renderNews();
    core.holdGathers(true);
    const busy = () => client.getQueryCache().findAll({ queryKey: ["news", "wire"] }).some((q) => countsAsActivity(q, ["news", "wire"]));
    const release = () => act(() => core.held.splice(0).forEach((h) => h.resolve([200, gathered(h.market)])));
    await advance(0);
    expect(busy(), "first gather").toBe(true);
    release();
    await advance(0);
    expect(busy(), "idle").toBe(false);
    await advance(30_000);
    expect(core.held.length, "a timed gather in flight").toBe(1);
    expect(busy(), "timed gather").toBe(false);
    release();
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await advance(0);
    expect(core.held.length, "a forced gather in flight").toBe(1);
    expect(busy(), "forced gather").toBe(true);
    release();
    await advance(0);
  });
});

describe("forced gathers", () => {
  it("run silent false, clear the error, re-read the state; not while one is in flight or offline", async () => {
    let fail = true;
    const core = fakeCore({ gatherWith: (market) => (fail ? new Error("Timed out after 12 s.") : gathered(market)) });
    renderNews();
    await advance(0);
    await advance(0);
    expect(screen.getByText("The wire could not be reached."), "failure without stories").toBeTruthy();
    expect(screen.getByText("Timed out after 12 s.")).toBeTruthy();
    expect(screen.getByText("Unavailable")).toBeTruthy();

    fail = false;
    const statesBefore = core.calls.filter((c) => c.operation === "news.state").length;
    fireEvent.click(screen.getByRole("button", { name: "Retry sources" }));
    await advance(0);
    expect(core.gathers().at(-1)?.body?.silent, "forced gathers are not silent").toBe(false);
    expect(screen.queryByText("The wire could not be reached."), "error cleared").toBeNull();
    expect(screen.getByRole("button", { name: "Update" })).toBeTruthy();
    expect(core.calls.filter((c) => c.operation === "news.state").length, "state re-read").toBe(statesBefore + 1);

    // With stories on screen a failure reads as saved stories.
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await advance(0);
    expect(screen.getByText(`Showing saved stories. Timed out after 12 s.`)).toBeTruthy();
    expect(screen.getByText("Story 1"), "stories kept").toBeTruthy();
    expect(screen.getByText("Saved stories")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();

    core.holdGathers(true);
    const primary = () => screen.getAllByRole("button").find((b) => b.getAttribute("data-tip")?.startsWith("Force a gather now (Ctrl+R)"))!;
    fireEvent.click(primary());
    await advance(0);
    const inFlight = core.gathers().length;
    expect(core.held.length, "a forced gather is in flight").toBe(1);
    fireEvent.click(primary());
    await advance(0);
    expect(core.gathers().length, "none while one is in flight").toBe(inFlight);
    core.holdGathers(false);
    act(() => core.held.splice(0).forEach((h) => h.resolve([200, gathered(h.market)])));
    await advance(0);

    act(() => ui().setConn("disconnected"));
    const offline = core.gathers().length;
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await advance(0);
    expect(core.gathers().length, "none while offline").toBe(offline);
  });

  it("an answer with ok false fails with the refresh text", async () => {
    fakeCore({ gatherWith: () => ({ ok: false }) });
    renderNews();
    await advance(0);
    await advance(0);
    expect(screen.getByText(GATHER_FAILED)).toBeTruthy();
  });

  it("Ctrl+R on the news screen forces a gather of the selected market", async () => {
    const core = fakeCore();
    renderNews();
    await advance(0);
    act(() => ui().selectNewsMarket("risk"));
    await advance(0);
    act(() => {
      handleKeyDown(new KeyboardEvent("keydown", { key: "r", ctrlKey: true, cancelable: true }), {} as never);
    });
    await advance(0);
    expect(core.gathers().at(-1)?.body, "forced, for World risk").toMatchObject({ market: "risk", silent: false });
  });
});

describe("thumbnails", () => {
  const png = (url: string) => `data:image/png;base64,${btoa(url)}`;

  it("fetch http links as https, never user info, a failing link once, and trust only image data URLs", async () => {
    const items = [
      story(1, { image_url: "http://img.example/one.png" }),
      story(2, { image_url: "https://me@img.example/two.png", source: "bbc" }),
      story(3, { image_url: "https://img.example/broken.png", source: "cnbc" }),
      story(4, { image_url: "https://img.example/broken.png", source: "cnbc" }),
      story(5, { image_url: "https://img.example/script.png", source: "reuters" }),
    ];
    const core = fakeCore({
      gatherWith: (market) => gathered(market, items),
      thumbnail: (url) => {
        if (url.includes("broken")) return Promise.reject({ kind: "refused", detail: "refused" });
        if (url.includes("script")) return "javascript:alert(1)";
        return png(url);
      },
    });
    const view = renderNews();
    await advance(0);
    await advance(0);
    expect(core.thumbnails, "asked once each, upgraded, user info skipped").toEqual([
      "https://img.example/one.png",
      "https://img.example/broken.png",
      "https://img.example/script.png",
    ]);
    const images = Array.from(document.querySelectorAll("img")).map((i) => i.getAttribute("src"));
    expect(images, "only the data URL is shown").toEqual([png("https://img.example/one.png")]);
    const monograms = Array.from(document.querySelectorAll(".news-thumb--monogram")).map((m) => m.textContent);
    expect(monograms, "the others show their monogram").toEqual(["B", "C", "C", "R"]);

    // A new view of the screen: failures are never asked again, successes come from the cache.
    view.unmount();
    renderNews();
    await advance(0);
    await advance(0);
    expect(core.thumbnails.length, "nothing asked again in this page").toBe(3);
    expect(document.querySelectorAll("img").length, "the cached thumbnail shown at once").toBe(1);
  });

  it("a busy host: the monogram while asking again, then the image; a link it stays busy for is asked again later", async () => {
    const items = [
      story(1, { image_url: "https://img.example/busy-once.png", source: "mint" }),
      story(2, { image_url: "https://img.example/busy-always.png", source: "bbc" }),
    ];
    let onceBusy = true;
    const core = fakeCore({
      gatherWith: (market) => gathered(market, items),
      thumbnail: (url) => {
        if (url.includes("busy-once") && onceBusy) {
          onceBusy = false;
          return Promise.reject(THUMBNAIL_BUSY);
        }
        if (url.includes("busy-always")) return Promise.reject(THUMBNAIL_BUSY);
        return png(url);
      },
    });
    renderNews();
    await advance(0);
    await advance(0);
    const monograms = () => Array.from(document.querySelectorAll(".news-thumb--monogram")).map((m) => m.textContent);
    const images = () => Array.from(document.querySelectorAll("img")).map((i) => i.getAttribute("src"));
    expect(monograms(), "both wait with their monogram").toEqual(["M", "B"]);
    expect(images(), "nothing drawn while the host is busy").toEqual([]);

    await advance(10 * 60_000);
    expect(images(), "drawn once the host took it").toEqual([png("https://img.example/busy-once.png")]);
    expect(monograms(), "the other keeps its monogram").toEqual(["B"]);
    const asked = (part: string) => core.thumbnails.filter((u) => u.includes(part)).length;
    expect(asked("busy-once"), "asked again once").toBe(2);
    expect(asked("busy-always"), "asked until the retries ran out").toBe(BUSY_RETRIES + 1);

    // Shown again: the stored image at once, the busy link asked anew.
    act(() => ui().setNewsThumbnails(false));
    await advance(0);
    act(() => ui().setNewsThumbnails(true));
    await advance(0);
    expect(asked("busy-once"), "the stored image is not asked for").toBe(2);
    expect(asked("busy-always"), "not remembered as a failure").toBe(BUSY_RETRIES + 2);
  });

  // Each ask may reach the publisher: once nobody wants the link, the host
  // answering busy brings no further ask, whether the answer was in or still
  // out when the thumbnails went.
  const goneRows: [name: string, busyAt: "at once" | "after the stop", stop: (view: { unmount(): void }) => void][] = [
    ["switched off during the wait", "at once", () => act(() => ui().setNewsThumbnails(false))],
    ["switched off with an ask out", "after the stop", () => act(() => ui().setNewsThumbnails(false))],
    ["the view unmounted during the wait", "at once", (view) => view.unmount()],
    ["the view unmounted with an ask out", "after the stop", (view) => view.unmount()],
  ];
  for (const [name, busyAt, stop] of goneRows) {
    it(`a busy host is not asked again once ${name}`, async () => {
      const answers: (() => void)[] = [];
      const core = fakeCore({
        gatherWith: (market) =>
          gathered(market, [
            story(1, { image_url: "https://img.example/busy.png" }),
            story(2, { image_url: "https://img.example/busy.png", source: "bbc" }),
          ]),
        thumbnail: () => {
          if (busyAt === "at once") return Promise.reject(THUMBNAIL_BUSY);
          return new Promise((_, reject) => answers.push(() => reject(THUMBNAIL_BUSY)));
        },
      });
      const view = renderNews();
      await advance(0);
      await advance(0);
      expect(core.thumbnails, "one ask for both stories").toEqual(["https://img.example/busy.png"]);
      stop(view);
      await advance(0);
      answers.forEach((answer) => answer());
      await advance(10 * 60_000);
      expect(core.thumbnails.length, "nothing asked after the stop").toBe(1);
      if (ui().newsThumbnails) return;
      // Not remembered as a failure: switched on again, the link is asked anew.
      act(() => ui().setNewsThumbnails(true));
      await advance(0);
      expect(core.thumbnails.length, "asked anew when switched on").toBe(2);
    });
  }

  // Two stories show one link and share its ask; when one of them leaves the
  // wire, the other still wants the link: its ask goes on through the host's
  // busy answers and draws the image.
  const leavingRows: [name: string, staying: number][] = [
    ["the second story leaves", 1],
    ["the first story leaves", 2],
  ];
  it.each(leavingRows)("two stories share a busy link and %s: the other's ask goes on", async (_name, staying) => {
    const link = `https://img.example/shared-${staying}.png`; // the page keeps what it drew: a link of its own for each row
    let items = [story(1, { image_url: link }), story(2, { image_url: link, source: "bbc" })];
    let busy = 2;
    const core = fakeCore({
      gatherWith: (market) => gathered(market, items),
      thumbnail: (url) => (busy-- > 0 ? Promise.reject(THUMBNAIL_BUSY) : png(url)),
    });
    renderNews();
    await advance(0);
    await advance(0);
    expect(core.thumbnails, "one ask for both stories").toEqual([link]);

    // Waiting after the first busy answer, the wire comes back with one of them.
    items = items.filter((_, i) => i + 1 === staying);
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await advance(0);
    await advance(0);
    expect(screen.queryByText(`Story ${staying === 1 ? 2 : 1}`), "the other story is gone").toBeNull();
    await advance(10 * 60_000);
    expect(core.thumbnails, "asked until the host took it").toEqual([link, link, link]);
    expect(Array.from(document.querySelectorAll("img")).map((i) => i.getAttribute("src")), "drawn for the story left").toEqual([png(link)]);
  });

  it("React's development checks, which run each effect twice, still ask each link once", async () => {
    const core = fakeCore({
      gatherWith: (market) => gathered(market, [story(1, { image_url: "https://img.example/strict.png" })]),
      thumbnail: png,
    });
    renderNews(true, true);
    await advance(0);
    await advance(0);
    expect(core.thumbnails, "one ask").toEqual(["https://img.example/strict.png"]);
    expect(document.querySelector("img")?.getAttribute("src"), "drawn").toBe(png("https://img.example/strict.png"));
  });

  it("with the switch off the host is never asked", async () => {
    const core = fakeCore({
      gatherWith: (market) => gathered(market, [story(1, { image_url: "https://img.example/off.png" })]),
      thumbnail: png,
    });
    act(() => ui().setNewsThumbnails(false));
    renderNews();
    await advance(0);
    await advance(0);
    expect(core.thumbnails, "no host calls").toEqual([]);
    // The text the page's tip reads from the switch when it is drawn.
    const tip = () => screen.getByRole("switch", { name: "Article thumbnails" }).getAttribute("data-tip");
    expect(tip()).toBe("Thumbnails off — click to enable image loading.");
    fireEvent.click(screen.getByRole("switch", { name: "Article thumbnails" }));
    await advance(0);
    expect(core.thumbnails, "asked once switched on").toEqual(["https://img.example/off.png"]);
    expect(tip(), "the tip follows the switch").toBe("Thumbnails on — loading an image reveals your IP to that publisher's CDN. Click to disable.");
  });
});

describe("the RSS feeds block", () => {
  it("lists each feed with its place and sends a switch change, then reads the state again", async () => {
    let enabled = true;
    const calls: Call[] = [];
    installFakeHost({
      handlers: {
        core_request: (args: { operation: string; body: Call["body"] & { enabled?: boolean } }) => {
          calls.push({ operation: args.operation, body: args.body });
          if (args.operation === "news.feedSet") enabled = args.body?.enabled ?? enabled;
          return [200, { feeds: [{ name: "Mint", url: "https://mint.example/rss", category: "india", region: "IN", enabled }] }];
        },
      },
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <RssFeeds />
      </QueryClientProvider>,
    );
    await advance(0);
    expect(screen.getByText("· india · IN", { exact: false })).toBeTruthy();
    const toggle = screen.getByRole("switch", { name: "Mint enabled" });
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(toggle);
    await advance(0);
    expect(calls.map((c) => c.operation), "set, then read again").toEqual(["news.state", "news.feedSet", "news.state"]);
    expect(calls[1]?.body).toEqual({ url: "https://mint.example/rss", enabled: false });
    expect(screen.getByRole("switch", { name: "Mint enabled" }).getAttribute("aria-checked")).toBe("false");
  });
});

describe("headlines", () => {
  it("hold a direction control in an isolate that ends with the headline", async () => {
    // [row, the core's title, as shown: the run it leaves open closed with its word]
    const titles: [row: string, title: string, shown: string][] = [
      ["an unclosed RLO", "Rates \u202Ecut today", "Rates \u202Ecut\u202C today"],
      ["an unclosed LRI", "\u2066Budget day", "\u2066Budget\u2069 day"],
    ];
    fakeCore({ gatherWith: (market) => gathered(market, titles.map(([, title], i) => story(i + 1, { title }))) });
    renderNews();
    await advance(0);
    await advance(0);
    for (const [row, , want] of titles) {
      const shown = screen.getByText(want);
      expect(shown.closest("bdi")?.textContent, row).toBe(want);
    }
  });
});
