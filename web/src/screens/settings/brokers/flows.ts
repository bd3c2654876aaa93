// The setup sheet's timed steps, apart from the component so that their
// limits can be driven with a fake clock: the sync poll and the private
// keeping of a chosen statement PDF.
import { type BrokerAnswer, SHEET_TEXTS, STATEMENT_KEEP_MS, SYNC_POLL_LIMIT, SYNC_POLL_MS } from "./model";

type BrokerCall = (operation: string, call?: { query?: Record<string, string>; body?: unknown }) => Promise<BrokerAnswer>;

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Starts a sync and follows it while the core says "running": one status read
 * a second, at most 45 of them. A sync still running after that fails with
 * its own text; the holdings the core keeps are left as they are. Following
 * ends as soon as `stopped` answers true (the sheet was closed).
 */
export async function syncAndWait(
  call: BrokerCall,
  connectionId: string,
  resource: string,
  confirmEmpty: boolean,
  stopped: () => boolean = () => false,
): Promise<BrokerAnswer> {
  let answer = await call("brokers.sync", { body: { connection_id: connectionId, confirm_empty: confirmEmpty, resources: [resource] } });
  const syncId = answer.sync_id;
  if (answer.status !== "running" || !syncId) return answer;
  for (let polls = 0; polls < SYNC_POLL_LIMIT; polls += 1) {
    await pause(SYNC_POLL_MS);
    if (stopped()) throw new Error(SHEET_TEXTS.closed);
    answer = await call("brokers.syncStatus", { query: { connection_id: connectionId, sync_id: syncId } });
    if (answer.status !== "running") return answer;
  }
  throw new Error(SHEET_TEXTS.stillRunning);
}

/** A chosen statement: its content, the connection it was chosen for and the password typed with it. */
export interface Statement {
  readonly base64: string;
  readonly connectionId: string;
  readonly password: string;
}

/**
 * Holds at most one statement, for at most 180 s of the page clock. The
 * expiry is checked by time on every read as well, since a timer of a
 * hidden page may fire late.
 */
export class StatementKeeper {
  private held: { statement: Statement; until: number } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly onExpire: () => void) {}

  keep(statement: Statement): Statement {
    this.drop();
    this.held = { statement, until: Date.now() + STATEMENT_KEEP_MS };
    this.timer = setTimeout(() => this.expire(), STATEMENT_KEEP_MS);
    return statement;
  }

  /** The held statement with another password, on the same 180 s; null when none is held. */
  withPassword(password: string): Statement | null {
    const held = this.current();
    if (!this.held || !held) return null;
    this.held = { statement: { ...held, password }, until: this.held.until };
    return this.held.statement;
  }

  /** The statement still held, or null once it was dropped or expired. */
  current(): Statement | null {
    if (this.held && Date.now() >= this.held.until) this.expire();
    return this.held?.statement ?? null;
  }

  /** Whether `statement` is still the one held (not dropped, expired or replaced). */
  holds(statement: Statement): boolean {
    return this.current() === statement;
  }

  drop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.held = null;
  }

  private expire(): void {
    if (!this.held) return;
    this.drop();
    this.onExpire();
  }
}
