// The chat's pure rules: which history rows are shown, how turns sent from
// this window are matched with the core's durable history, paging, times in
// India Standard Time, the context meter and the copied transcript's text.
import { closeDirectionRuns } from "../../shared/bidi";
import { toMillis } from "../../shared/kit/format";
import { windowRange, type WindowRange } from "../../shared/kit/windowing";

export type Role = "user" | "assistant" | "system" | "error";

/** A turn as shown. */
export interface Turn {
  /** "h{durable id}" for history rows; "u…", "a…", "e…" for turns of this window. */
  id: string;
  role: Role;
  content: string;
  /** Milliseconds since the epoch. */
  time: number;
  /** An error turn's message that failed to send. */
  failed?: string;
}

/** A turn this window added, not yet (or never) returned by the history. */
export interface LocalTurn extends Turn {
  /** The highest durable id known when the turn was made. */
  after: number;
}

/** A history row as read from the core, with its durable id when it has one. */
export interface DurableTurn extends Turn {
  durableId: number | null;
}

export interface HistoryMessage {
  id?: number | null;
  role: string;
  content: string;
  ts: number;
}

const RESEARCH_PROMPTS = ["Continue the research dossier for ", "Continue the IPO research dossier for "];

/**
 * The rows of a history answer that the transcript shows: user and assistant
 * messages only, without research runs' prompts and their replies, and
 * without assistant messages before the first user message. Rows without a
 * durable id are keyed by role, time and content, a repeat numbered.
 */
export function filterHistory(messages: readonly HistoryMessage[]): DurableTurn[] {
  const out: DurableTurn[] = [];
  const repeats = new Map<string, number>();
  let seenUser = false;
  let hiding = false;
  for (const m of messages) {
    if (m.role === "user") {
      seenUser = true;
      hiding = RESEARCH_PROMPTS.some((p) => m.content.startsWith(p));
      if (hiding) continue;
    } else if (m.role === "assistant") {
      if (!seenUser || hiding) continue;
    } else continue;
    const durable = typeof m.id === "number" && Number.isInteger(m.id) && m.id > 0 ? m.id : null;
    let id: string;
    if (durable !== null) id = `h${durable}`;
    else {
      const triple = `${m.role}\u0000${m.ts}\u0000${m.content}`;
      const n = (repeats.get(triple) ?? 0) + 1;
      repeats.set(triple, n);
      id = `k${m.role}:${m.ts}:${n}:${m.content.length}:${m.content.slice(0, 32)}`;
    }
    out.push({ id, durableId: durable, role: m.role, content: m.content, time: toMillis(m.ts) });
  }
  return out;
}

/** The highest durable id among the rows (0 when none). */
export const highestDurable = (rows: readonly DurableTurn[]): number =>
  rows.reduce((max, r) => (r.durableId !== null && r.durableId > max ? r.durableId : max), 0);

const MATCH_WINDOW_MS = 5_000;

/**
 * The transcript: the durable rows with this window's turns merged in. A
 * local user or assistant turn takes over the first unmatched durable row of
 * the same role and content whose durable id is above the turn's recorded one
 * and whose time is at most 5 s before the turn's (so the row keeps its id and
 * does not move). Error turns never match. An unmatched turn goes right after
 * the previous local turn, else before the next placed local turn, else at
 * the end.
 */
export function mergeTurns(durable: readonly DurableTurn[], local: readonly LocalTurn[]): Turn[] {
  const rows: Turn[] = durable.map(({ durableId: _d, ...turn }) => turn);
  const taken = new Set<number>();
  const matchedAt = new Map<number, number>();
  local.forEach((turn, li) => {
    if (turn.role !== "user" && turn.role !== "assistant") return;
    const at = durable.findIndex(
      (d, di) =>
        !taken.has(di) &&
        d.role === turn.role &&
        // The core's copy has the runs the typed text left open closed.
        d.content === closeDirectionRuns(turn.content) &&
        d.durableId !== null &&
        d.durableId > turn.after &&
        d.time >= turn.time - MATCH_WINDOW_MS,
    );
    if (at < 0) return;
    taken.add(at);
    matchedAt.set(li, at);
    rows[at] = { ...(rows[at] as Turn), id: turn.id };
  });
  const positionOf = (id: string) => rows.findIndex((r) => r.id === id);
  const placed = new Set<number>(matchedAt.keys());
  local.forEach((turn, li) => {
    if (placed.has(li)) return;
    const { after: _a, ...row } = turn;
    let at = rows.length;
    const previous = li > 0 ? positionOf((local[li - 1] as LocalTurn).id) : -1;
    if (previous >= 0) at = previous + 1;
    else {
      for (let next = li + 1; next < local.length; next++) {
        if (!placed.has(next)) continue;
        const p = positionOf((local[next] as LocalTurn).id);
        if (p >= 0) {
          at = p;
          break;
        }
      }
    }
    rows.splice(at, 0, row);
    placed.add(li);
  });
  return rows;
}

export const FIRST_PAGE = 100;
export const WIDEST_PAGE = 500;

/** What "Load older messages" asks next: a wider re-read of the newest rows, then pages before the oldest. */
export function olderQuery(limit: number, oldestId: number | null): { limit: number; beforeId: number | null } {
  if (limit < WIDEST_PAGE) return { limit: Math.min(WIDEST_PAGE, limit + FIRST_PAGE), beforeId: null };
  return { limit: WIDEST_PAGE, beforeId: oldestId };
}

/** Whether older rows exist: has_more when the core says, else whether the page came back full. */
export function moreExist(answer: { has_more?: boolean | null; raw_count?: number | null; messages: readonly unknown[] }, limit: number): boolean {
  if (typeof answer.has_more === "boolean") return answer.has_more;
  return (answer.raw_count ?? answer.messages.length) >= limit;
}

/** A turn's estimated height until it is measured. */
export const estimateTurnHeight = (characters: number): number => Math.min(900, 100 + 22 * Math.ceil(characters / 65));

/** Transcripts above this many turns are built as a window. */
export const WINDOW_FROM = 100;

/** The rows to build: those in view plus one screen above and two below. */
export function transcriptWindow(
  heights: readonly number[],
  scrollTop: number,
  viewport: number,
): WindowRange {
  const measured = new Map<number, number>();
  heights.forEach((h, i) => measured.set(i, h));
  const top = Math.max(0, scrollTop - viewport);
  return windowRange({
    count: heights.length,
    scrollTop: top,
    viewport: scrollTop + viewport * 3 - top,
    estimate: 0,
    measured,
    overscan: 0,
  });
}

// Times in India Standard Time by fixed +05:30 arithmetic (no daylight
// saving there), with our own names so no engine's locale data intrudes.
const IST_OFFSET_MS = 330 * 60 * 1000;
const DAY_MS = 86_400_000;
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"] as const;
const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"] as const;
const two = (n: number) => String(n).padStart(2, "0");
const istDay = (ms: number) => Math.floor((ms + IST_OFFSET_MS) / DAY_MS);

/** "14:05:09 IST" today (in India), else "03 Sep 14:05 IST". */
export function chatTime(ms: number, now: number): string {
  const d = new Date(ms + IST_OFFSET_MS);
  const hm = `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
  if (istDay(ms) === istDay(now)) return `${hm}:${two(d.getUTCSeconds())} IST`;
  return `${two(d.getUTCDate())} ${MONTHS[d.getUTCMonth()]} ${hm} IST`;
}

/** The separator above the first turn of an Indian calendar day: "TODAY", "YESTERDAY" or "MON 14 SEP 2026". */
export function daySeparator(ms: number, now: number): string {
  const days = istDay(now) - istDay(ms);
  if (days === 0) return "TODAY";
  if (days === 1) return "YESTERDAY";
  const d = new Date(ms + IST_OFFSET_MS);
  return `${WEEKDAYS[d.getUTCDay()]} ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()}`.toUpperCase();
}

/** Whether a separator goes above turn `index` (the first turn, or a new Indian calendar day). */
export function startsDay(turns: readonly Turn[], index: number): boolean {
  if (index === 0) return true;
  const prev = turns[index - 1];
  const turn = turns[index];
  return !!prev && !!turn && istDay(prev.time) !== istDay(turn.time);
}

/** A chat list row's age: "just now", "{n}m", "{n}h" or "{n}d". */
export function chatAge(ms: number, now: number): string {
  const seconds = Math.max(0, (now - ms) / 1000);
  if (seconds < 60) return "just now";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

export interface ContextBudget {
  total_estimate?: number | null;
  soft_budget?: number | null;
  hard_capped?: boolean | null;
  compacted?: boolean | null;
}

export interface ContextMeter {
  fill: number;
  label: string;
  flag: "HARD CAP" | "COMPACTED" | null;
  description: string;
}

/** Token counts: whole below 1000, "{x.x}k" below 10k, else "{x}k". */
export function tokens(n: number): string {
  if (n < 1000) return String(Math.round(n));
  if (n < 10_000) return `${(n / 1000).toFixed(1)}k`;
  return `${Math.round(n / 1000)}k`;
}

/** The meter, or null while the total or a positive budget is unknown. */
export function contextMeter(context: ContextBudget | null | undefined): ContextMeter | null {
  const total = context?.total_estimate;
  const budget = context?.soft_budget;
  if (typeof total !== "number" || !Number.isFinite(total) || typeof budget !== "number" || !(budget > 0)) return null;
  const flag = context?.hard_capped ? "HARD CAP" : context?.compacted ? "COMPACTED" : null;
  const tail = context?.hard_capped
    ? " — at the hard cap; older turns are being dropped."
    : context?.compacted
      ? " — older turns have been compacted into a summary."
      : ".";
  return {
    fill: Math.min(1, Math.max(0, total / budget)),
    label: `${tokens(total)}/${tokens(budget)} tokens`,
    flag,
    description: `${tokens(total)} of ${tokens(budget)} tokens on the next turn${tail}`,
  };
}

const ROLE_NAMES: Record<Role, string> = { user: "You", assistant: "Tarn", system: "System", error: "Error" };

/** The copied conversation: "**You** · time", a blank line, the content; turns parted by "---". */
export function conversationText(turns: readonly Turn[], now: number): string {
  return turns.map((t) => `**${ROLE_NAMES[t.role]}** · ${chatTime(t.time, now)}\n\n${t.content}`).join("\n\n---\n\n");
}

/** A chat's display title: the trimmed title, else "New chat". */
export const displayTitle = (title: string | null | undefined): string => (title ?? "").trim() || "New chat";
