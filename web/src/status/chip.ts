// What the status chip says: kind, engine and activity texts, headline, help
// text and badge, from the store and the fetching reads.
import type { Query } from "@tanstack/react-query";
import type { ActiveRun, Conn, CoreState, MarketRun } from "../shell/store";

export type ChipKind = "ready" | "starting" | "attention" | "working";

export interface ChipInput {
  conn: Conn;
  coreState: CoreState | null;
  activeRun: ActiveRun | null;
  runWaiting: boolean;
  chatThinking: boolean;
  marketRun: MarketRun | null;
  newsFetching: boolean;
  portfolioFetching: boolean;
}

export interface ChipModel {
  kind: ChipKind;
  restartNeeded: boolean;
  engine: string;
  activity: string | null;
  headline: string;
  help: string;
  badge: "READY" | "WORKING" | "STARTING" | "OFFLINE";
}

const BADGES = { ready: "READY", working: "WORKING", starting: "STARTING", attention: "OFFLINE" } as const;

export function chipModel(input: ChipInput): ChipModel {
  const connected = input.conn === "connected";
  const restartNeeded = !connected && input.coreState === "restart-exhausted";
  let kind: ChipKind = connected ? "ready" : input.conn === "connecting" ? "starting" : "attention";
  const engine = connected
    ? "Running"
    : input.conn === "connecting"
      ? "Starting…"
      : restartNeeded
        ? "Stopped — restart needed"
        : "Offline";
  const automatic = input.marketRun?.trigger?.startsWith("auto_") === true;
  let activity: string | null = null;
  if (input.activeRun) {
    activity = input.runWaiting
      ? `${input.activeRun.subject} queued behind the running turn`
      : `Researching ${input.activeRun.subject}`;
  } else if (input.marketRun) {
    activity = automatic ? "Reading today's market (started automatically after the close)" : "Reading today's market";
  } else if (input.chatThinking) activity = "Thinking";
  else if (input.newsFetching) activity = "Reading the wire";
  else if (input.portfolioFetching) activity = "Syncing holdings";

  let headline: string;
  if (kind === "attention") headline = restartNeeded ? "Engine stopped" : "Engine offline";
  else if (kind === "starting") headline = "Starting the engine…";
  else if (activity) {
    kind = "working";
    headline = input.marketRun && !input.activeRun ? "Reading today's market" : activity;
  } else headline = "Ready";

  let help: string;
  if (kind === "attention") help = `Engine ${engine.toLowerCase()}. Research, chat and prices need it running.`;
  else if (kind === "starting") help = "The local engine is starting. Nothing has been lost.";
  else if (kind === "working") {
    help =
      input.marketRun && !input.activeRun && automatic
        ? `${headline}. Started automatically: the core said the close report was due.`
        : `${headline}. Started here, in this window.`;
  } else help = "Engine running. Nothing in flight.";

  return { kind, restartNeeded, engine, activity, headline, help, badge: BADGES[kind] };
}

const startsWith = (key: readonly unknown[], prefix: readonly string[]) => prefix.every((part, i) => key[i] === part);

/**
 * Whether a read counts as activity for the chip: fetching under the prefix
 * and not marked background in its meta (a surface's timed refetch would
 * otherwise keep the chip busy all session).
 */
export function countsAsActivity(query: Query, prefix: readonly string[]): boolean {
  return (
    query.state.fetchStatus === "fetching" && startsWith(query.queryKey, prefix) && query.meta?.background !== true
  );
}

/** "just now" under a minute, else whole minutes, hours or days. */
export function formatAge(seconds: number): string {
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h`;
  return `${Math.floor(seconds / 86400)}d`;
}
