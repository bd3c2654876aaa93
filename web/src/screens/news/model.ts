// What the news screen shows, computed from the core's answers: pure
// functions so the tables in the tests drive them without a page.
import { safeLink } from "../../shell/safeLink";
import { toMillis } from "../../shared/kit/format";
import type { Feed, GatherAnswer, Story } from "./answers";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"] as const;

const capital = (word: string) => (word === "" ? word : word[0]!.toUpperCase() + word.slice(1));

export interface TagInput {
  error: string | null;
  answer: GatherAnswer | undefined;
  loading: boolean;
  connected: boolean;
}

/** The header's status tag. */
export function statusTag({ error, answer, loading, connected }: TagInput): string {
  if (error !== null) return answer ? "Saved stories" : "Unavailable";
  if (answer) return capital(answer.freshness || "unknown");
  if (loading) return "Loading…";
  return connected ? "Loading…" : "Waiting for engine";
}

/**
 * The gather time in the computer's own zone: "14 Sep 2026 at 9:05 PM". Our
 * own month names keep the text the same whatever the engine's locale data.
 */
export function fetchedAt(ts: number | null | undefined): string {
  if (ts == null || !Number.isFinite(ts)) return "";
  const d = new Date(toMillis(ts));
  if (Number.isNaN(d.getTime())) return "";
  const hour = d.getHours() % 12 === 0 ? 12 : d.getHours() % 12;
  const minute = String(d.getMinutes()).padStart(2, "0");
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()} at ${hour}:${minute} ${d.getHours() < 12 ? "AM" : "PM"}`;
}

/** The lookback window as words: up to 48 hours in hours, beyond in whole days. */
export function lookbackWindow(hours: number | null | undefined): string {
  if (hours == null || !Number.isFinite(hours) || hours <= 0) return "lookback";
  if (hours <= 48) return `${Math.round(hours)}h`;
  return `${Math.max(1, Math.round(hours / 24))}d`;
}

/** A failed provider as its name; an unnamed one is left out. */
function providerName(entry: unknown): string | null {
  if (typeof entry === "string") return entry.trim() || null;
  if (entry && typeof entry === "object") {
    const name = (entry as { provider?: unknown }).provider;
    if (typeof name === "string" && name.trim() !== "") return name.trim();
  }
  return null;
}

export type WireWarning =
  | { kind: "freshness"; text: string; action: "Re-fetch" }
  | { kind: "providers"; text: string; action: "Retry sources" };

/** The warnings above the stories. */
export function warnings(answer: GatherAnswer | undefined): WireWarning[] {
  if (!answer) return [];
  const out: WireWarning[] = [];
  const freshness = answer.freshness ?? "unknown";
  if ((freshness === "stale" || freshness === "unknown") && (answer.items?.length ?? 0) > 0) {
    out.push({
      kind: "freshness",
      text: `Best available data is ${freshness} — treat as uncertain context, not live tape.`,
      action: "Re-fetch",
    });
  }
  const failed = (answer.providers_failed ?? []).map(providerName).filter((n): n is string => n !== null);
  if (failed.length > 0) {
    out.push({
      kind: "providers",
      text: `${failed.join(", ")} failed to respond — showing the remaining coverage.`,
      action: "Retry sources",
    });
  }
  return out;
}

const JUST_NOW = "just now";

/** A duration as the short age: "{n}m", "{n}h" or "{n}d"; "just now" under a minute. */
export function shortAge(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return JUST_NOW;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h`;
  return `${Math.floor(seconds / 86400)}d`;
}

/** A published time as Unix milliseconds; ISO text is read too. */
function publishedMillis(value: Story["published_at"]): number | null {
  if (typeof value === "number") return Number.isFinite(value) && value > 0 ? toMillis(value) : null;
  if (typeof value === "string" && value.trim() !== "") {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}

/** A story's age; without a time its freshness word, else "undated". */
export function storyAge(story: Story, nowMs: number): string {
  const at = publishedMillis(story.published_at);
  if (at !== null) return shortAge(nowMs - at);
  return story.freshness || "undated";
}

export const storySource = (story: Story) => story.source || story.provider || "wire";

/** The monogram shown instead of a thumbnail: the source's first letter. */
export const monogram = (story: Story) => (storySource(story).trim()[0] ?? "?").toUpperCase();

/** The link a story opens, or null when it may not be opened. */
export const storyLink = (story: Story) => safeLink(story.url, { upgradeHttp: true });

/** The image link the host may be asked for, or null. */
export const imageLink = (story: Story) => safeLink(story.image_url, { upgradeHttp: true });

/** The enabled feeds of one market. */
export const marketFeeds = (feeds: readonly Feed[] | null | undefined, market: string) =>
  (feeds ?? []).filter((f) => f.category === market && f.enabled !== false);

/** One feed's health line. */
export function feedHealth(feed: Feed, nowMs: number): string {
  const name = feed.name || feed.url;
  if (feed.health === "ok") return `${name}: healthy`;
  if (feed.health === "failing") {
    const status = feed.last_status == null || feed.last_status === "" ? null : String(feed.last_status);
    const reason = feed.last_error || status || "unreachable";
    if (feed.last_ok_at != null && feed.last_ok_at > 0) {
      const age = shortAge(nowMs - toMillis(feed.last_ok_at));
      return `${name}: failing (${reason}) — last good ${age === JUST_NOW ? age : `${age} ago`}`;
    }
    return `${name}: failing (${reason}) — never succeeded`;
  }
  return `${name}: not fetched yet`;
}

export const FRESHNESS_CLASSES = ["fresh", "recent", "stale", "unknown"] as const;

/** Each freshness class's share of the stories, at least 0.12 so a small class still shows. */
export function freshnessBars(answer: GatherAnswer): { name: string; count: number; share: number }[] {
  const stories = answer.items?.length ?? 0;
  const counts = answer.digest?.by_freshness ?? {};
  return FRESHNESS_CLASSES.map((name) => {
    const count = counts[name] ?? 0;
    return { name, count, share: Math.max(0.12, stories > 0 ? Math.min(1, count / stories) : 0) };
  });
}

/** A digest bullet split into its tag letter, headline and trailing source. */
export function theme(bullet: string): { tag: string; headline: string; source: string | null } {
  let rest = bullet.trim();
  let tag = "•";
  const lead = /^\[([^\]]*)\]\s*/.exec(rest);
  if (lead) {
    tag = (lead[1]!.trim()[0] ?? "•").toUpperCase();
    rest = rest.slice(lead[0].length);
  }
  const tail = /\s*\(([^()]*)\)\s*$/.exec(rest);
  const source = tail ? tail[1]!.trim() : null;
  if (tail) rest = rest.slice(0, tail.index);
  return { tag, headline: rest, source };
}
