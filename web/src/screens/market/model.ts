// What the market tab shows, decided from the core's market-move state on
// the core's own clock: the refusal texts, the band and action, the caption,
// countdowns and ages. Pure functions, driven by tables in the tests.
import { istDate, istTime } from "../../shared/kit/format";
import { shortSessionDate, triggerWords } from "./api/watcher";
import { num, obj, type Obj, str } from "./api/read";

const spaced = (text: string) => text.replace(/_/g, " ");

export const TERMINAL = ["complete", "unchanged", "data_only", "failed", "cancelled", "interrupted"] as const;
export const isTerminal = (status: unknown) => typeof status === "string" && (TERMINAL as readonly string[]).includes(status);

const STEPS: [string, string][] = [
  ["queued", "Queued"],
  ["harvest", "Harvest"],
  ["ledger", "Ledger"],
  ["events", "Events"],
  ["impact", "Impact"],
  ["attribute", "Attribute"],
  ["narrative", "Narrative"],
  ["verify", "Verify"],
  ["file", "File"],
];
const STEP_NAMES = new Map(STEPS);
export const stepName = (id: string) => STEP_NAMES.get(id) ?? (spaced(id).replace(/^./, (c) => c.toUpperCase()) || id);
/** A run's steps: its own list when it gives one, else the usual order. */
export const runSteps = (run: Obj | null) => {
  const own = Array.isArray(run?.stages) ? (run!.stages as unknown[]).filter((s): s is string => typeof s === "string") : [];
  return own.length > 0 ? own : STEPS.map(([id]) => id);
};

/** "now", "under a minute", else whole minutes rounded up. */
export function countdown(seconds: number): string {
  if (seconds <= 0) return "now";
  if (seconds < 60) return "under a minute";
  const minutes = Math.ceil(seconds / 60);
  const d = Math.floor(minutes / 1440);
  const h = Math.floor((minutes % 1440) / 60);
  const m = minutes % 60;
  if (d > 0) return h > 0 ? `${d} d ${h} h` : `${d} d`;
  if (h > 0) return m > 0 ? `${h} h ${m} min` : `${h} h`;
  return `${m} min`;
}

export function age(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

export function elapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} m ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} m`;
}

export function refusalText(code: string | null, runsCap: number | null | undefined): string {
  switch (code) {
    case "market_open_locked":
      return "The market is open. Run again is available after the close.";
    case "not_due":
      return "No automatic run is due right now.";
    case "cooldown":
      return "Run again is cooling down for two minutes, to spare the news sources' daily limits.";
    case "run_cap":
      return `All ${runsCap ?? 8} model runs for this session are used. A run with unchanged inputs is still free.`;
    case "spend_guard":
    case "rate_limited":
      return "The model's call budget is used up for now. The report stays as it is.";
    case null:
    case "":
      return "The core refused the run.";
    default:
      return `The core refused the run (${spaced(code)}).`;
  }
}

export const OUTCOME_TEXTS: Readonly<Record<string, string>> = {
  cancelled: "Stopped. The previous report stays current.",
  unchanged: "Nothing new since the last run, so no model was called and it did not count against today's runs.",
};

export interface Outcome {
  id?: string;
  status: string;
  detail?: string | null;
}

export interface BandInput {
  state: Obj;
  outcome: Outcome | null;
  /** The core's clock, Unix seconds. */
  now: number;
  connected: boolean;
}

export type Action = "Stop" | "Retry" | "Run again" | "Run now";

export interface Band {
  running: boolean;
  tone: "bad" | "info" | null;
  text: string | null;
  action: Action;
  disabled: boolean;
}

const at = (ts: number | null, now: number) => (ts === null ? "" : `${istTime(ts)} · in ${countdown(ts - now)}`);

/** The band above the report and its action, decided in order. */
export function band({ state, outcome, now, connected }: BandInput): Band {
  const clock = obj(state.clock) ?? {};
  const limits = obj(state.limits) ?? {};
  const report = obj(state.report);
  const locked = clock.phase === "locked";
  const cooling = (num(limits.cooldown_until) ?? 0) > now;
  const blocked = cooling || !connected;
  const make = (tone: Band["tone"], text: string | null, action: Action, disabled = blocked): Band => ({
    running: false,
    tone,
    text,
    action,
    disabled,
  });

  if (obj(state.active_run)) return { running: true, tone: null, text: null, action: "Stop", disabled: !connected };

  if (outcome && (outcome.status === "failed" || outcome.status === "interrupted")) {
    const text =
      outcome.status === "failed"
        ? `The last run failed${outcome.detail ? ` (${spaced(outcome.detail)})` : ""}. The last good report stays below.`
        : "The last run was interrupted when the engine restarted. The last good report stays below.";
    return locked ? make("bad", text, "Run again", true) : make("bad", text, "Retry");
  }

  if (locked) {
    return make("info", `Today's report unlocks after the close · ${at(num(clock.unlocks_at), now)}`, "Run again", true);
  }

  const session = str(clock.session_date);
  const reportDate = str(report?.session_date);
  const stale = str(report?.stale_reason);
  if (report && stale) {
    const text =
      reportDate !== session && reportDate && session
        ? `This is ${shortSessionDate(reportDate)}'s report; ${shortSessionDate(session)}'s has not run.`
        : `This report is out of date (${spaced(stale)}).`;
    return make("info", text, "Run now");
  }

  const due = obj(state.due);
  const dueAt = num(due?.at);
  if (due && clock.context === "same_evening" && (!report || reportDate !== session)) {
    const when = dueAt === null || dueAt <= now ? "Today's report is due now." : `Today's report builds itself at ${at(dueAt, now)}.`;
    return make("info", `The close is in. ${when}`, "Run now");
  }

  if (clock.context === "overnight" || clock.context === "pre_open") {
    const next = obj(clock.next_session);
    const opens = num(next?.opens_ts);
    if (opens !== null) {
      const day = opens - now >= 86400 ? `${shortSessionDate(str(next?.date) ?? "") || istDate(opens)} ` : "";
      return make("info", `Last session's report · next session opens ${day}${istTime(opens)} in ${countdown(opens - now)}`, "Run again");
    }
  }
  return make(null, null, "Run again");
}

/** The caption beside the action. */
export function caption({ state, now }: BandInput): string {
  const clock = obj(state.clock) ?? {};
  const run = obj(state.active_run);
  if (run) return `Started ${istTime(num(run.started_ts))} · ${triggerWords(str(run.trigger) ?? "manual")}`;
  if (clock.phase === "locked") return "Available after the close";
  const cooldown = num(obj(state.limits)?.cooldown_until);
  if (cooldown !== null && cooldown > now) return `Cooling down until ${istTime(cooldown)}`;
  const report = obj(state.report);
  const parts: string[] = [];
  const asOf = num(report?.as_of);
  if (report && asOf !== null) {
    parts.push(`Last run ${istTime(asOf)} · ${triggerWords(str(obj(report.run)?.trigger) ?? str(report.trigger) ?? "manual")} · ${age(now - asOf)}`);
  }
  const until = num(clock.locks_at);
  if (until !== null && (clock.context === "overnight" || clock.context === "pre_open")) parts.push(`available until ${istTime(until)}`);
  return parts.join(" · ");
}

/** The report answer, also when the core sends a bare report carrying its schema field. */
export function readReportAnswer(answer: unknown): { ok: boolean; report: Obj | null; previous: Obj | null } {
  const a = obj(answer) ?? {};
  if (str(a.schema) !== null) return { ok: true, report: a, previous: null };
  return { ok: a.ok !== false, report: obj(a.report), previous: obj(a.previous) };
}

/** The line a thin or data-only report carries instead of reasons, or null. */
export function thinLine(report: Obj): string | null {
  if (report.status === "data_only") {
    return "Data only: no model wrote reasons for this report. It shows the move, the contributors, breadth and the ranked evidence.";
  }
  if (report.status !== "thin") return null;
  const n = Array.isArray(report.reasons) ? report.reasons.length : 0;
  if (n === 0) return "No reason met the evidence bar today.";
  return `Only ${n} ${n === 1 ? "reason" : "reasons"} met the evidence bar today.`;
}

/** How many progress events a running view keeps. */
export const KEPT_EVENTS = 64;

/** The events after a progress answer: the new ones appended, only the last 64 kept. */
export const appendEvents = (old: readonly Obj[], fresh: readonly Obj[]): Obj[] => [...old, ...fresh].slice(-KEPT_EVENTS);

export interface ProgressView {
  steps: string[];
  /** Index into steps of the current step (0 when the stage is unknown). */
  index: number;
  stage: string;
  harvest: { source: string; done: number; total: number } | null;
  receipts: number;
}

/** What the running view shows from a run and its kept events; the run's own fields fill what the events lack. */
export function progressView(run: Obj, events: readonly Obj[]): ProgressView {
  const steps = runSteps(run);
  const latest = [...events].reverse();
  const last = latest.find((e) => (str(e.stage) ?? str(e.phase)) !== "complete");
  const stage = str(last?.stage) ?? str(last?.phase) ?? str(run.stage) ?? "queued";
  const fromEvent = latest.map((e) => obj(e.harvest)).find((h) => h && (str(h.source) !== null || num(h.total) !== null));
  const h = fromEvent ?? obj(run.harvest);
  const receipts = num(latest.find((e) => num(e.receipts) !== null)?.receipts) ?? num(run.receipts) ?? 0;
  return {
    steps,
    index: Math.max(0, steps.indexOf(stage)),
    stage,
    harvest: h ? { source: str(h.source) ?? "sources", done: num(h.done) ?? 0, total: num(h.total) ?? 0 } : null,
    receipts,
  };
}

const FAMILY_WORDS: Readonly<Record<string, string>> = { global_cues: "global cues" };
const COVERED = new Set(["in", "ok", "complete", "done"]);

/** Items joined with commas and a final "and". */
export function joinAnd(items: readonly string[]): string {
  if (items.length <= 1) return items.join("");
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

/** A partial report's "Run again once … out" for its coverage families still pending, or null. */
export function pendingLine(report: Obj | null): string | null {
  if (!report || report.status !== "partial") return null;
  const families = obj(obj(report.coverage)?.families) ?? {};
  const pending = Object.entries(families)
    .filter(([, state]) => typeof state === "string" && !COVERED.has(state))
    .map(([family]) => FAMILY_WORDS[family] ?? spaced(family));
  if (pending.length === 0) return null;
  const verb = pending.length === 1 && pending[0] === "news" ? "is" : "are";
  return `Run again once ${joinAnd(pending)} ${verb} out`;
}

/** Each coverage family's share for its freshness bar: 1 when in, ½ when partial, else 0. */
export function coverageBars(report: Obj): { family: string; state: string; share: number }[] {
  return Object.entries(obj(obj(report.coverage)?.families) ?? {})
    .filter((e): e is [string, string] => typeof e[1] === "string")
    .map(([family, state]) => ({
      family: FAMILY_WORDS[family] ?? spaced(family),
      state: spaced(state),
      share: COVERED.has(state) ? 1 : state === "partial" ? 0.5 : 0,
    }));
}

const CHANNELS: Readonly<Record<string, string>> = {
  liquidity: "liquidity and flows",
  liquidity_flows: "liquidity and flows",
  sector: "sector specific",
  risk: "risk sentiment",
};
export const channelWords = (channel: string) => CHANNELS[channel] ?? spaced(channel);

const SECTORS: Readonly<Record<string, string>> = {
  bank: "banks",
  banks: "banks",
  nbfc: "NBFCs",
  nbfcs: "NBFCs",
  it: "IT",
  fmcg: "FMCG",
  psu: "PSUs",
  psus: "PSUs",
  oil_gas: "oil and gas",
  oil_and_gas: "oil and gas",
  auto: "autos",
  autos: "autos",
  pharma: "pharma",
  metal: "metals",
  metals: "metals",
  realty: "realty",
  energy: "energy",
  media: "media",
};
export const sectorWords = (sector: string) => SECTORS[sector.toLowerCase()] ?? spaced(sector);

/** A reason's strength as words: a label with spaces, or a score as "strength {n}". */
export function strengthWords(strength: unknown): string | null {
  if (typeof strength === "number" && Number.isFinite(strength)) return `strength ${strength}`;
  if (typeof strength === "string" && strength !== "") return `${spaced(strength)} strength`;
  return null;
}

export type Audience = "Good for markets and people" | "Good for markets, bad for people" | "Bad for markets, good for people" | "Bad for markets and people";
export const AUDIENCES: readonly Audience[] = [
  "Good for markets and people",
  "Good for markets, bad for people",
  "Bad for markets, good for people",
  "Bad for markets and people",
];

/** The audience group of a reason's market and people impact; null when either is mixed or unclear. */
export function audienceOf(reason: Obj): Audience | null {
  const market = obj(reason.market_impact)?.direction;
  const people = obj(reason.people_impact)?.direction;
  if ((market !== "up" && market !== "down") || (people !== "up" && people !== "down")) return null;
  return AUDIENCES[(market === "up" ? 0 : 2) + (people === "up" ? 0 : 1)]!;
}

/** "Since the last run: " with the run's changes, or null when it names none. */
export function changesLine(report: Obj): string | null {
  const changes = obj(report.run)?.changes;
  const items = Array.isArray(changes) ? changes.filter((c): c is string => typeof c === "string" && c !== "") : [];
  return items.length > 0 ? `Since the last run: ${items.join("; ")}.` : null;
}
