// The single-run engine: one research run of one subject, kept outside React
// so it goes on while its view is closed or another dossier is shown; views
// subscribe to its snapshot. Only one run exists across the interface (the
// store's `activeRun`); the engine claims it, notes each turn, and releases it
// once it leaves opening, running, waiting and auditing. When `activeRun` turns to
// anything but this run's id (another surface took over, the shell retired the
// runs, sign-out) the request in flight is cancelled and the run stops.
//
// What one turn asks the core is a parameter (`TurnStep`), so the stock run
// and the IPO analysis share the loop, the busy retries, the deadline, the
// cancel and the one-slot gate.
import { BridgeError } from "../../../shell/bridge";
import { nextRequestId } from "../../../shell/requestIds";
import { type ActiveRun, ui, useUi } from "../../../shell/store";

export const MAX_TURNS = 12;
export const BUSY_RETRY_MS = 20_000;
export const BUSY_ATTEMPTS = 90;
/** The core's turn time-out (1,560 s) plus one second. */
export const TURN_DEADLINE_MS = 1_561_000;
export const CURSOR_POLL_MS = 2_000;

export const RUN_REFUSED_TEXT = "Another stock or IPO run is active. Stop it before starting this one.";
export const STALLED_TEXT = "The core is still busy with another turn. Press Start again once it finishes.";
export const SAFETY_LIMIT_TEXT = "The research run reached its safety limit before the final audit completed.";
export const DEADLINE_TEXT = "The research request reached its deadline. Refresh to see whether the core finished it.";
export const CANCEL_TEXT = "Research request cancelled.";
export const GATE_TEXT = "A request is already admitted.";
export const NO_DOSSIER_TEXT = "Load the dossier before starting research.";

export type RunState = "idle" | "opening" | "running" | "waiting" | "auditing" | "stalled" | "stopped" | "error";

export interface RunSnapshot {
  state: RunState;
  /** The run's error or refusal text, or null. */
  error: string | null;
  /** Set when the run gave up on busy answers; cleared by Stop or a new start. */
  stalled: boolean;
  /** The active stage key the core last named. */
  stage: string | null;
  /** Turns sent in this run (0 before the first). */
  turns: number;
}

/** What one turn came to, as read by the turn step. */
export type TurnOutcome =
  | { kind: "continue"; stage?: string | null }
  | { kind: "audit"; stage?: string | null }
  | { kind: "done"; stage?: string | null }
  | { kind: "error"; text: string; stage?: string | null; inputsStale?: boolean };

export interface TurnContext {
  subject: string;
  dossierId: string;
  turn: number;
  requestId: number;
  signal: AbortSignal;
}

export type TurnStep = (context: TurnContext) => Promise<TurnOutcome>;

export interface RunDeps {
  kind: ActiveRun["kind"];
  /** What the run is shown as (the status chip, the claim). */
  subject: string;
  /** The engine's identity within its kind, when the subject is not unique (an offering's id). */
  key?: string;
  step: TurnStep;
  /**
   * The dossier id from the current read, else one read of it; null when there
   * is none. A kind that first creates its dossier calls `opening` meanwhile.
   */
  dossierId(opening: () => void): Promise<string | null>;
  /** Called after every turn (a fresh read of the subject). */
  afterTurn?(): void;
  /** A turn said the operator's evidence is needed. */
  inputsStale?(): void;
  /** One cursor poll; the engine calls it every `pollMs` while opening, running or waiting. */
  pollCursor?(): Promise<void>;
  /** The poll period; 2 s when not given. */
  pollMs?: number;
  /** The text of a run that gave up on busy answers; the stock run's when not given. */
  stalledText?: string;
}

const ACTIVE: readonly RunState[] = ["opening", "running", "waiting", "auditing"];

class Stopped extends Error {}
class DeadlineReached extends Error {}

/** A one-slot admission: a second request while one is admitted is refused. */
export function createGate() {
  let admitted = false;
  return async function admit<T>(work: () => Promise<T>): Promise<T> {
    if (admitted) throw new Error(GATE_TEXT);
    admitted = true;
    try {
      return await work();
    } finally {
      admitted = false;
    }
  };
}

export class RunEngine {
  private snapshot: RunSnapshot = { state: "idle", error: null, stalled: false, stage: null, turns: 0 };
  private readonly listeners = new Set<() => void>();
  private runId: number | null = null;
  private controller: AbortController | null = null;
  private wake: (() => void) | null = null;
  private unwatch: (() => void) | null = null;
  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private polling = false;
  private readonly admit = createGate();

  constructor(private deps: RunDeps) {}

  /** An idle engine takes the deps of a renamed subject; a run under way keeps the ones it claimed with. */
  renew(deps: RunDeps): void {
    if (!this.active && deps.subject !== this.deps.subject) this.deps = deps;
  }

  get subject(): string {
    return this.deps.subject;
  }

  getSnapshot = (): RunSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get active(): boolean {
    return ACTIVE.includes(this.snapshot.state);
  }

  /** Starts a run unless one of this engine is under way. Resolves when the run ends. */
  async start(): Promise<void> {
    if (this.active) return;
    const id = ui().claimRun(this.deps.kind, this.deps.subject);
    if (id === null) {
      this.update({ error: RUN_REFUSED_TEXT });
      return;
    }
    this.runId = id;
    this.update({ state: "running", error: null, stalled: false, turns: 0 });
    this.unwatch = useUi.subscribe((s) => {
      if (this.runId === id && s.activeRun?.id !== id) this.halt(id, CANCEL_TEXT);
    });
    this.startPoll(id);
    try {
      await this.loop(id);
    } catch (reason) {
      if (!(reason instanceof Stopped)) this.finish(id, "error", reason instanceof Error ? reason.message : String(reason));
    }
  }

  /** Stop: cancels the request in flight, clears the error and the stalled flag. */
  stop(): void {
    if (this.runId !== null) this.halt(this.runId, null);
    else this.update({ state: this.active ? "stopped" : this.snapshot.state, error: null, stalled: false });
  }

  /** Forgets the outcome of an earlier run (after a restart or reopened stages). */
  reset(): void {
    if (this.active) return;
    this.update({ state: "idle", error: null, stalled: false, stage: null, turns: 0 });
  }

  private async loop(id: number): Promise<void> {
    const dossierId = await this.deps.dossierId(() => {
      if (this.runId === id) this.update({ state: "opening" });
    });
    this.ensure(id);
    if (!dossierId) return this.finish(id, "error", NO_DOSSIER_TEXT);
    if (this.snapshot.state === "opening") this.update({ state: "running" });
    for (let turn = 1; turn <= MAX_TURNS; turn++) {
      ui().noteRunTurn(id, turn);
      this.update({ turns: turn });
      const outcome = await this.turnWithRetries(id, dossierId, turn);
      if (outcome === null) return;
      if (outcome.stage) this.update({ stage: outcome.stage });
      this.deps.afterTurn?.();
      switch (outcome.kind) {
        case "audit":
          this.update({ state: "auditing" });
          continue;
        case "continue":
          this.update({ state: "running" });
          continue;
        case "done":
          return this.finish(id, "idle", null);
        case "error":
          if (outcome.inputsStale) this.deps.inputsStale?.();
          return this.finish(id, "error", outcome.text);
      }
    }
    this.finish(id, "error", SAFETY_LIMIT_TEXT);
  }

  // One turn, sent again after each busy answer; null when the run ended here.
  private async turnWithRetries(id: number, dossierId: string, turn: number): Promise<TurnOutcome | null> {
    const resumeAs = this.snapshot.state === "auditing" ? "auditing" : "running";
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.request(id, dossierId, turn);
      } catch (reason) {
        this.ensure(id);
        if (reason instanceof BridgeError && reason.busy) {
          if (attempt >= BUSY_ATTEMPTS) {
            this.finish(id, "stalled", this.deps.stalledText ?? STALLED_TEXT, true);
            return null;
          }
          this.update({ state: "waiting" });
          await this.sleep(id, BUSY_RETRY_MS);
          this.update({ state: resumeAs });
          continue;
        }
        if (reason instanceof DeadlineReached) this.finish(id, "error", DEADLINE_TEXT);
        else this.finish(id, "error", reason instanceof Error ? reason.message : String(reason));
        return null;
      }
    }
  }

  // One call of the turn step under the gate, the deadline and the run's cancel.
  private request(id: number, dossierId: string, turn: number): Promise<TurnOutcome> {
    return this.admit(async () => {
      this.ensure(id);
      const controller = new AbortController();
      this.controller = controller;
      let timer: ReturnType<typeof setTimeout> | null = null;
      const deadline = new Promise<never>((_, reject) => {
        timer = setTimeout(() => {
          reject(new DeadlineReached());
          controller.abort();
        }, TURN_DEADLINE_MS);
      });
      const cancelled = new Promise<never>((_, reject) => {
        controller.signal.addEventListener("abort", () => reject(new Stopped()), { once: true });
      });
      const work = this.deps.step({
        subject: this.deps.subject,
        dossierId,
        turn,
        requestId: nextRequestId(),
        signal: controller.signal,
      });
      try {
        // The deadline is listed first so that it wins over its own abort.
        const outcome = await Promise.race([deadline, cancelled, work]);
        this.ensure(id);
        return outcome;
      } finally {
        if (timer !== null) clearTimeout(timer);
        if (this.controller === controller) this.controller = null;
        work.catch(() => {});
      }
    });
  }

  private sleep(id: number, ms: number): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.wake = null;
        resolve();
      }, ms);
      this.wake = () => {
        clearTimeout(timer);
        reject(new Stopped());
      };
    }).then(() => this.ensure(id));
  }

  private ensure(id: number): void {
    if (this.runId !== id) throw new Stopped();
  }

  private startPoll(id: number): void {
    const poll = this.deps.pollCursor;
    if (!poll) return;
    const period = this.deps.pollMs ?? CURSOR_POLL_MS;
    const tick = () => {
      this.pollTimer = null;
      if (this.runId !== id) return;
      const state = this.snapshot.state;
      if ((state !== "opening" && state !== "running" && state !== "waiting") || this.polling) {
        this.pollTimer = setTimeout(tick, period);
        return;
      }
      this.polling = true;
      void poll()
        .catch(() => {})
        .finally(() => {
          this.polling = false;
          if (this.runId === id) this.pollTimer = setTimeout(tick, period);
        });
    };
    this.pollTimer = setTimeout(tick, period);
  }

  // Ends the run from outside its loop: the request in flight is cancelled.
  private halt(id: number, text: string | null): void {
    if (this.runId !== id) return;
    const controller = this.controller;
    this.finish(id, "stopped", text);
    controller?.abort();
    this.wake?.();
    this.wake = null;
  }

  private finish(id: number, state: RunState, error: string | null, stalled = false): void {
    if (this.runId !== id) return;
    this.runId = null;
    this.unwatch?.();
    this.unwatch = null;
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    this.pollTimer = null;
    this.update({ state, error, stalled });
    ui().releaseRun(id);
  }

  private update(change: Partial<RunSnapshot>): void {
    const wasWaiting = this.snapshot.state === "waiting";
    this.snapshot = { ...this.snapshot, ...change };
    const waiting = this.snapshot.state === "waiting";
    if (waiting !== wasWaiting) ui().setRunWaiting(waiting);
    for (const listener of [...this.listeners]) listener();
  }
}

// One engine per kind and subject (or key), for the signed-in period that made it.
const engines = new Map<string, RunEngine>();
let enginesGeneration = -1;

/** The engine of a subject, made with `deps` the first time it is asked for. */
export function runEngineFor(deps: RunDeps): RunEngine {
  const generation = ui().sessionGeneration;
  if (generation !== enginesGeneration) {
    for (const engine of engines.values()) engine.stop();
    engines.clear();
    enginesGeneration = generation;
  }
  const key = `${deps.kind}:${deps.key ?? deps.subject}`;
  let engine = engines.get(key);
  if (!engine) {
    engine = new RunEngine(deps);
    engines.set(key, engine);
  } else engine.renew(deps);
  return engine;
}
