// The market watcher: follows the core's market-move state for as long as the
// shell is shown, whatever tab is open. It tracks the run in flight and its
// outcome, raises the new-report mark, announces unlocks and starts due
// automatic runs once each. It lives in the initial chunk, so it reads the
// answers by hand instead of through the report screen's schemas.
import type { QueryClient } from "@tanstack/react-query";
import { announce } from "../../../shell/announcer";
import { callOperation } from "../../../shell/bridge";
import { ui, useUi } from "../../../shell/store";
import { num, obj, type Obj, str } from "./read";

export const MARKET_KEYS = {
  state: ["marketMove", "state"] as const,
  report: ["marketMove", "report"] as const,
};

/** The longest delay a page timer takes without firing at once. */
export const MAX_TIMER_MS = 2 ** 31 - 1;
export const EVERY_MS = { runHere: 2_000, runElsewhere: 5_000, idle: 60_000 } as const;
const UNLOCK_SLACK_MS = 5_000;
const DUE_SLACK_MS = 250;

const TRIGGER_WORDS: Readonly<Record<string, string>> = {
  manual: "manual",
  auto_close: "automatic after the close",
  auto_evening: "automatic evening update",
  auto_catchup: "automatic catch-up",
};
export const triggerWords = (trigger: string) => TRIGGER_WORDS[trigger] ?? trigger.replace(/_/g, " ");

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"] as const;
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"] as const;

/** A session date ("2026-09-14") in short form: "Mon 14 Sep"; other text as it is. */
export function shortSessionDate(date: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return date;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return `${WEEKDAYS[d.getUTCDay()]} ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}`;
}

export interface WatcherDeps {
  queryClient: QueryClient;
  /** The page's monotonic clock in milliseconds. */
  monotonic?: () => number;
}

export interface Watcher {
  stop(): void;
  /** The core's clock now, in Unix seconds (null before the first answer). */
  coreNow(): number | null;
}

export function startMarketWatcher({ queryClient, monotonic = () => performance.now() }: WatcherDeps): Watcher {
  let stopped = false;
  let first = true;
  let lastRun: string | null = null;
  let lastReport: string | null = null;
  let lastPhase: string | null = null;
  const fired = new Set<string>();
  let clock: { nowTs: number; at: number } | null = null;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  let unlockTimer: ReturnType<typeof setTimeout> | null = null;
  let dueTimer: ReturnType<typeof setTimeout> | null = null;
  let reading = false;
  let state: Obj | null = null;

  const coreNow = () => (clock ? clock.nowTs + (monotonic() - clock.at) / 1000 : null);
  const clear = (t: ReturnType<typeof setTimeout> | null) => t !== null && clearTimeout(t);
  const connected = () => useUi.getState().conn === "connected";

  function schedule() {
    clear(pollTimer);
    pollTimer = null;
    if (stopped || !connected()) return;
    const running = obj(state?.active_run) !== null;
    const delay = !running ? EVERY_MS.idle : ui().selection === "market" ? EVERY_MS.runHere : EVERY_MS.runElsewhere;
    pollTimer = setTimeout(() => void read(), delay);
  }

  async function read(): Promise<void> {
    if (stopped || reading || !connected()) return;
    reading = true;
    try {
      const answer = await queryClient.fetchQuery({
        queryKey: MARKET_KEYS.state,
        queryFn: async () => (await callOperation("marketMove.state")).data,
        meta: { background: true },
        staleTime: 0,
        retry: false,
      });
      if (!stopped) handle(obj(answer) ?? {});
    } catch {
      // The next tick reads again.
    } finally {
      reading = false;
      schedule();
    }
  }

  function handle(next: Obj) {
    state = next;
    clock = { nowTs: num(next.now_ts) ?? 0, at: monotonic() };
    const s = ui();

    const run = obj(next.active_run);
    const runId = run ? (str(run.id) ?? String(run.id ?? "")) : null;
    if (run && runId) {
      if (runId !== lastRun) {
        const trigger = str(run.trigger) ?? "manual";
        s.setMarketOutcome(null);
        announce(`Reading today's market${trigger.startsWith("auto_") ? ", automatically" : ""}.`);
        s.setMarketRun({ id: runId, trigger });
        lastRun = runId;
      }
    } else if (lastRun !== null) {
      const vanished = lastRun;
      lastRun = null;
      s.setMarketRun(null);
      void readOutcome(vanished);
    }

    const report = obj(next.report);
    const reportRun = report ? (str(report.run_id) ?? null) : null;
    if (!first && reportRun !== null && reportRun !== lastReport) {
      s.setMarketNew(true);
      const date = str(report?.session_date);
      announce(`Why the market moved: the report for ${date ? shortSessionDate(date) : "today"} is ready.`);
      void queryClient.invalidateQueries({ queryKey: MARKET_KEYS.report });
    }
    lastReport = reportRun;

    const clockPart = obj(next.clock);
    const phase = str(clockPart?.phase) ?? "open";
    if (lastPhase === "locked" && phase === "open") announce("Why the market moved: today's report is unlocked.");
    lastPhase = phase;
    armUnlock(phase, num(clockPart?.unlocks_at));

    first = false;
    checkDue();
  }

  async function readOutcome(id: string) {
    try {
      const { data } = await callOperation("marketMove.progress", { query: { id, after: "0" } });
      const result = obj(data) ?? {};
      const detail = str(result.error_code) ?? str(result.error) ?? null;
      if (!stopped) ui().setMarketOutcome({ id, status: str(result.status) ?? "", detail });
    } catch {
      // An outcome that cannot be read is left unknown.
    }
  }

  function armUnlock(phase: string, unlocksAt: number | null) {
    clear(unlockTimer);
    unlockTimer = null;
    const now = coreNow();
    if (phase !== "locked" || unlocksAt === null || now === null) return;
    const delay = Math.min(MAX_TIMER_MS, Math.max(0, (unlocksAt - now) * 1000 + UNLOCK_SLACK_MS));
    unlockTimer = setTimeout(() => {
      unlockTimer = null;
      void queryClient.invalidateQueries({ queryKey: MARKET_KEYS.report });
      void read();
    }, delay);
  }

  function checkDue() {
    clear(dueTimer);
    dueTimer = null;
    const due = obj(state?.due);
    const trigger = str(due?.trigger);
    const at = num(due?.at);
    const now = coreNow();
    if (stopped || !trigger || at === null || now === null || obj(state?.active_run)) return;
    const key = `${trigger}@${at}`;
    if (fired.has(key)) return;
    if (now >= at) {
      fired.add(key);
      void callOperation("marketMove.run", { body: { trigger } })
        .catch(() => {})
        .finally(() => void read());
      return;
    }
    dueTimer = setTimeout(checkDue, Math.min(MAX_TIMER_MS, (at - now) * 1000 + DUE_SLACK_MS));
  }

  const onFocus = () => checkDue();
  window.addEventListener("focus", onFocus);
  const stopConn = useUi.subscribe((s, prev) => {
    if (s.conn !== prev.conn) {
      if (s.conn === "connected") void read();
      else schedule();
    } else if (s.selection !== prev.selection && obj(state?.active_run) && !reading) {
      // A run's cadence follows the tab: 2 s on the market tab, 5 s elsewhere.
      schedule();
    }
  });
  void read();

  return {
    stop() {
      stopped = true;
      for (const t of [pollTimer, unlockTimer, dueTimer]) clear(t);
      window.removeEventListener("focus", onFocus);
      stopConn();
    },
    coreNow,
  };
}
