import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { type ChipInput, chipModel, countsAsActivity, formatAge } from "../../src/status/chip";
import { buildSnapshot, createMirrorPublisher, dayMoves } from "../../src/tray/snapshot";
import { type NoticeHost, type UpdateState, UNREACHABLE, createUpdateNotice, noticeView } from "../../src/update/notice";

const idle: ChipInput = {
  conn: "connected", coreState: "ready", activeRun: null, runWaiting: false, chatThinking: false, marketRun: null,
  newsFetching: false, portfolioFetching: false,
};

describe("the status chip", () => {
  const rows: [name: string, input: Partial<ChipInput>, expected: Partial<ReturnType<typeof chipModel>>][] = [
    ["ready", {}, { kind: "ready", headline: "Ready", badge: "READY", engine: "Running", help: "Engine running. Nothing in flight." }],
    [
      "restart exhausted",
      { conn: "disconnected", coreState: "restart-exhausted" },
      { kind: "attention", headline: "Engine stopped", badge: "OFFLINE", help: "Engine stopped — restart needed. Research, chat and prices need it running." },
    ],
    ["offline", { conn: "disconnected", coreState: "crashed" }, { kind: "attention", headline: "Engine offline", help: "Engine offline. Research, chat and prices need it running." }],
    ["starting", { conn: "connecting", coreState: "starting" }, { kind: "starting", headline: "Starting the engine…", badge: "STARTING", help: "The local engine is starting. Nothing has been lost." }],
    [
      "research run",
      { activeRun: { id: 1, kind: "stock", subject: "INFY", turns: 2 } },
      { kind: "working", headline: "Researching INFY", badge: "WORKING", help: "Researching INFY. Started here, in this window." },
    ],
    ["queued run", { activeRun: { id: 1, kind: "stock", subject: "INFY", turns: 2 }, runWaiting: true }, { headline: "INFY queued behind the running turn" }],
    [
      "automatic market run",
      { marketRun: { id: "m", trigger: "auto_close" } },
      { headline: "Reading today's market", activity: "Reading today's market (started automatically after the close)", help: "Reading today's market. Started automatically: the core said the close report was due." },
    ],
    ["thinking", { chatThinking: true }, { headline: "Thinking" }],
    ["news fetch", { newsFetching: true, portfolioFetching: true }, { headline: "Reading the wire" }],
    ["portfolio fetch", { portfolioFetching: true }, { kind: "working", headline: "Syncing holdings" }],
    ["work while offline stays attention", { conn: "disconnected", coreState: "stopped", chatThinking: true }, { kind: "attention", headline: "Engine offline", activity: "Thinking" }],
  ];
  it.each(rows)("%s", (name, input, expected) => {
    expect(chipModel({ ...idle, ...input }), name).toMatchObject(expected);
  });

  it("a background-marked portfolio fetch is not activity; a foreground one is", async () => {
    const client = new QueryClient();
    let release!: () => void;
    const hold = () => new Promise<number>((r) => (release = () => r(1)));
    const background = client.fetchQuery({ queryKey: ["portfolio", "overview"], queryFn: hold, meta: { background: true } });
    const counted = () => client.getQueryCache().findAll().some((q) => countsAsActivity(q, ["portfolio"]));
    expect(counted(), "background").toBe(false);
    release();
    await background;
    const foreground = client.fetchQuery({ queryKey: ["portfolio", "holdings"], queryFn: hold });
    expect(counted(), "foreground").toBe(true);
    expect(client.getQueryCache().findAll().some((q) => countsAsActivity(q, ["news", "wire"])), "other prefix").toBe(false);
    release();
    await foreground;
  });

  it("ages", () => {
    expect([59, 60, 3599, 3600, 86399, 86400 * 3].map(formatAge)).toEqual(["just now", "1m", "59m", "1h", "23h", "3d"]);
  });
});

function noticeHarness(answers: Partial<Record<string, (args: unknown) => Promise<unknown>>> = {}) {
  const calls: string[] = [];
  const retire = vi.fn();
  const setVersion = vi.fn();
  const host: NoticeHost = {
    invoke: (cmd, args) => {
      calls.push(cmd);
      const answer = answers[cmd];
      return answer ? answer(args) : Promise.reject(`${cmd} is not available yet.`);
    },
    retire,
    setVersion,
  };
  return { notice: createUpdateNotice(host, "0.2.18"), calls, retire, setVersion };
}

const state = (revision: number, phase: UpdateState["phase"], extra: Partial<UpdateState> = {}): UpdateState => ({
  revision, phase, currentVersion: "0.2.18", currentBuild: 7, ...extra,
});

describe("the update notice", () => {
  it("ignores an older revision and a state without a phase", () => {
    const { notice } = noticeHarness();
    notice.offer(state(5, "available", { offerId: "o", version: "0.3.0" }));
    notice.offer(state(4, "upToDate"));
    notice.offer({ revision: 9 });
    expect(notice.store.getState().current).toMatchObject({ revision: 5, phase: "available" });
    expect(notice.store.getState().visible).toBe(true);
  });

  it("a dismissed revision stays hidden until a newer one or a user check", async () => {
    const { notice } = noticeHarness({ update_check: async () => state(7, "available", { offerId: "o" }) });
    notice.offer(state(5, "available", { offerId: "o" }));
    notice.dismiss();
    notice.offer(state(5, "available", { offerId: "o" }));
    expect(notice.store.getState().visible, "same revision").toBe(false);
    notice.offer(state(6, "available", { offerId: "o" }));
    expect(notice.store.getState().visible, "newer revision").toBe(true);
    notice.dismiss();
    await notice.check(true);
    expect(notice.store.getState().visible, "user check").toBe(true);
  });

  it("checking, failed and up-to-date show only when asked during this launch or user-initiated", () => {
    const { notice } = noticeHarness();
    notice.offer(state(1, "upToDate"));
    expect(notice.store.getState().visible).toBe(false);
    notice.offer(state(2, "failed", { userInitiated: true }));
    expect(notice.store.getState().visible).toBe(true);
  });

  it("a retiring state closes voice and cancels operations even when hidden", () => {
    const { notice, retire } = noticeHarness();
    notice.offer(state(3, "available", { offerId: "o" }));
    notice.dismiss();
    notice.offer(state(3, "available", { offerId: "o", retiring: true }));
    expect(notice.store.getState().visible).toBe(false);
    expect(retire).toHaveBeenCalledOnce();
    expect(notice.retiring()).toBe(true);
  });

  it("coalesces checks into one update_check", async () => {
    let release!: (v: unknown) => void;
    const { notice, calls } = noticeHarness({ update_check: () => new Promise((r) => (release = r)) });
    const a = notice.check(false);
    const b = notice.check(true);
    expect(notice.store.getState().current.phase).toBe("checking");
    release(state(1, "upToDate"));
    await Promise.all([a, b]);
    expect(calls).toEqual(["update_check"]);
    expect(notice.store.getState()).toMatchObject({ visible: true, current: { phase: "upToDate" } });
  });

  it("a failed check offers failed with the unreachable text; an automatic one stays hidden", async () => {
    const { notice } = noticeHarness();
    await notice.check(false);
    expect(notice.store.getState()).toMatchObject({ visible: false, current: { phase: "failed", detail: UNREACHABLE } });
    await notice.check(true);
    expect(notice.store.getState()).toMatchObject({ visible: true, current: { phase: "failed", detail: UNREACHABLE } });
  });

  it("install shows downloading, then offers the answer; a failed install shows its text", async () => {
    const { notice, calls } = noticeHarness({ update_install: () => Promise.reject("Signature mismatch.") });
    notice.offer(state(2, "available", { offerId: "o1" }));
    const done = notice.install();
    expect(notice.store.getState().current).toMatchObject({ phase: "downloading", downloaded: 0 });
    await done;
    expect(calls).toEqual(["update_install"]);
    expect(notice.store.getState()).toMatchObject({ visible: true, current: { phase: "failed", detail: "Signature mismatch." } });
  });

  it("a failed cancel falls back to update_status", async () => {
    const { notice, calls } = noticeHarness({
      update_cancel: () => Promise.reject("no"),
      update_status: async () => state(9, "cancelled"),
    });
    notice.offer(state(8, "downloading", { offerId: "o", downloaded: 5, total: 10 }));
    await notice.cancel();
    expect(calls).toEqual(["update_cancel", "update_status"]);
    expect(notice.store.getState().current.phase).toBe("cancelled");
  });

  it("an accepted state sets the interface's version", () => {
    const { notice, setVersion } = noticeHarness();
    notice.offer(state(1, "idle", { currentVersion: "0.2.19", currentBuild: 8 }));
    expect(setVersion).toHaveBeenCalledWith("0.2.19", 8);
  });

  // Only the host's own states carry the installed version: a check or an
  // install that fails before the host answers must not put its placeholder
  // over the version bootstrap gave.
  it("a state made here after a failure leaves the interface's version alone", async () => {
    const rows = [
      { row: "check fails before any answer", run: (n: ReturnType<typeof createUpdateNotice>) => n.check(false) },
      {
        row: "install fails",
        run: async (n: ReturnType<typeof createUpdateNotice>) => {
          n.offer(state(1, "available", { offerId: "o", version: "0.3.0" }));
          await n.install();
        },
      },
    ];
    for (const r of rows) {
      const host: NoticeHost = { invoke: () => Promise.reject("offline"), retire: vi.fn(), setVersion: vi.fn() };
      const notice = createUpdateNotice(host);
      await r.run(notice);
      expect(notice.store.getState().current.phase, r.row).toBe("failed");
      const shown = (host.setVersion as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0]);
      expect(shown.filter((v) => v !== "0.2.18"), r.row).toEqual([]);
    }
  });

  const views: [name: string, s: UpdateState, title: string, detail: string, extra?: object][] = [
    ["checking", state(1, "checking"), "Checking for updates", "Installed: 0.2.18. Checking the latest release…", { spinner: true, buttons: [] }],
    ["available", state(1, "available", { version: "0.3.0" }), "Tarnagent 0.3.0 is available", "You have 0.2.18. Update downloads the new version, then restarts Tarnagent.", { buttons: ["Update"], closable: true }],
    ["available without a version", state(1, "available"), "Tarnagent update is available", "You have 0.2.18. Update downloads the new version, then restarts Tarnagent."],
    ["available, same version with build", state(1, "available", { version: "0.2.18", build: 9 }), "Tarnagent 0.2.18 (build 9) is available", "You have 0.2.18. Update downloads the new version, then restarts Tarnagent."],
    ["downloading", state(1, "downloading", { downloaded: 30, total: 40 }), "Downloading your update", "You can keep working while it downloads. Tarnagent will restart when it’s ready.", { progress: 0.75, spinner: false, buttons: ["Cancel update"], closable: false }],
    ["downloading, no total", state(1, "downloading", { downloaded: 30, total: null }), "Downloading your update", "You can keep working while it downloads. Tarnagent will restart when it’s ready.", { progress: null, spinner: true }],
    ["verifying", state(1, "verifying"), "Preparing your update", "Verifying the download before installing. Your research and settings stay on this computer.", { phase: "verifying" }],
    ["stopping", state(1, "stopping"), "Preparing to restart", "Finishing active work before the update installs.", { phase: "verifying", buttons: ["Cancel update"] }],
    ["installing", state(1, "installing"), "Restarting Tarnagent", "Your research and settings will be here when the app reopens.", { buttons: [], closable: false }],
    ["up to date", state(1, "upToDate"), "You’re up to date", "You’re running Tarnagent 0.2.18 (build 7)."],
    ["up to date, no build", state(1, "upToDate", { currentBuild: null }), "You’re up to date", "You’re running Tarnagent 0.2.18."],
    ["failed", state(1, "failed", { detail: "Disk full." }), "The update couldn’t finish", "Disk full.", { buttons: ["Try Again"] }],
    ["failed, no detail", state(1, "failed"), "The update couldn’t finish", "Try checking again in a moment. You can keep using Tarnagent."],
    ["cancelled", state(1, "cancelled"), "Checking for updates", "Installed: 0.2.18. Checking the latest release…", { phase: "idle" }],
  ];
  it.each(views)("title and detail: %s", (name, s, title, detail, extra) => {
    expect(noticeView(s), name).toMatchObject({ title, detail, ...(extra ?? {}) });
  });
});

describe("the tray snapshot", () => {
  const holdings = [
    { asset_class: "equity", price_currency: "USD", market_value: 100, day_change_pct: 2 },
    { asset_class: "equity", price_currency: "INR", market_value: 300, day_change_pct: 1 },
    { asset_class: "equity", currency: "INR", market_value: 100, day_change_pct: -3 },
    { asset_class: "cash", price_currency: "INR", market_value: 1e6, day_change_pct: 50 },
    { asset_class: "equity", price_currency: "INR", market_value: Infinity, day_change_pct: 1 },
    { asset_class: "equity", price_currency: "INR", market_value: 10, day_change_pct: NaN },
  ];

  it("groups by currency in sorted order, without cash or non-finite values", () => {
    expect(dayMoves(holdings)).toEqual([
      { currency: "INR", pct: 0, valued: 400 },
      { currency: "USD", pct: 2, valued: 100 },
    ]);
  });

  it("a net-short or worthless currency divides by the double-precision epsilon, not by its value", () => {
    const epsilon = 2 ** -52;
    expect(dayMoves([
      { price_currency: "EUR", market_value: -50, day_change_pct: 3 },
      { currency: "GBP", market_value: 0, day_change_pct: 3 },
      // Worth nothing in sum, yet it moved: the move is not hidden as 0.00%.
      { currency: "JPY", market_value: 100, day_change_pct: 2 },
      { currency: "JPY", market_value: -100, day_change_pct: 1 },
      { market_value: 10, day_change_pct: -1.5 },
    ])).toEqual([
      { currency: "", pct: -1.5, valued: 10 },
      { currency: "EUR", pct: (-50 * 3) / epsilon, valued: -50 },
      { currency: "GBP", pct: 0, valued: 0 },
      { currency: "JPY", pct: (100 * 2 - 100 * 1) / epsilon, valued: 0 },
    ]);
  });

  it("takes the first three indices with the label fallback, the run and the connection", () => {
    const overview = {
      holdings: [],
      indices: [
        { label: "NIFTY 50", day_change_pct: 0.4, price: 22000, prev_close: 21900, sparkline: [1, 2] },
        { spec: "^BSESN", price: 72000 },
        { id: "bank" },
        { label: "fourth" },
      ],
    };
    const snapshot = buildSnapshot({
      conn: "disconnected", coreState: "restart-exhausted", phase: "shell", overview,
      activeRun: { id: 1, kind: "stock", subject: "INFY", turns: 4 },
    });
    expect(snapshot).toEqual({
      conn: "exhausted",
      signed_in: true,
      loaded: true,
      day_moves: [],
      research: { subject: "INFY", step: 4 },
      markets: [
        { label: "NIFTY 50", pct: 0.4, price: 22000, prev_close: 21900, sparkline: [1, 2] },
        { label: "^BSESN", pct: null, price: 72000, prev_close: null, sparkline: [] },
        { label: "bank", pct: null, price: null, prev_close: null, sparkline: [] },
      ],
    });
    expect(buildSnapshot({ conn: "connecting", coreState: "starting", phase: "sign-in", activeRun: null, overview: null })).toMatchObject({
      conn: "connecting", signed_in: false, loaded: false, research: null, markets: [],
    });
  });

  it("two changes 1 s apart publish once, 2 s after the second; an unchanged snapshot is not sent again", async () => {
    vi.useFakeTimers();
    try {
      const send = vi.fn(() => Promise.reject("tray_mirror_set failed"));
      const publisher = createMirrorPublisher(send);
      const base = buildSnapshot({ conn: "connected", coreState: "ready", phase: "shell", activeRun: null, overview: null });
      publisher.update(base);
      await vi.advanceTimersByTimeAsync(1000);
      publisher.update({ ...base, loaded: true });
      await vi.advanceTimersByTimeAsync(1999);
      expect(send).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(send).toHaveBeenCalledExactlyOnceWith({ ...base, loaded: true });
      publisher.update({ ...base, loaded: true });
      await vi.advanceTimersByTimeAsync(5000);
      expect(send).toHaveBeenCalledOnce();
    } finally {
      vi.useRealTimers();
    }
  });
});

afterEach(() => vi.useRealTimers());
