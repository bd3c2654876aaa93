import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { BridgeError } from "../../src/shell/bridge";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import {
  BUSY_ATTEMPTS,
  CANCEL_TEXT,
  DEADLINE_TEXT,
  GATE_TEXT,
  RUN_REFUSED_TEXT,
  RunEngine,
  type RunDeps,
  SAFETY_LIMIT_TEXT,
  STALLED_TEXT,
  type TurnOutcome,
  createGate,
} from "../../src/screens/research/kit/runEngine";
import {
  NEEDS_EVIDENCE_TEXT,
  NO_NEXT_STEP_TEXT,
  WORKER_FAILED_TEXT,
  createCursorWatch,
  readAdvance,
  stockTurn,
} from "../../src/screens/research/run";
import { installFakeHost } from "../../test-support/host";

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected" });
});
afterEach(() => {
  vi.useRealTimers();
  setHostBridge(null);
});

type Scripted = TurnOutcome | Error | "hold" | Promise<TurnOutcome>;

/** An engine whose turns answer from a script; "hold" leaves a turn pending. */
function scripted(script: Scripted[], extra: Partial<RunDeps> = {}) {
  const calls: { turn: number; signal: AbortSignal; requestId: number }[] = [];
  const engine = new RunEngine({
    kind: "stock",
    subject: "RELIANCE",
    dossierId: async () => "d-1",
    step: ({ turn, signal, requestId }) => {
      calls.push({ turn, signal, requestId });
      const next = script.length > 1 ? script.shift() : script[0];
      if (next === "hold" || next === undefined) return new Promise<TurnOutcome>(() => {});
      if (next instanceof Error) return Promise.reject(next);
      if (next instanceof Promise) return next;
      return Promise.resolve(next);
    },
    ...extra,
  });
  return { engine, calls };
}

const busy = () => new BridgeError("busy", "core busy", 409);

describe("the run engine", () => {
  it("goes stage → audit → done, and the cursor poll pauses while auditing", async () => {
    let polls = 0;
    let release: (o: TurnOutcome) => void = () => {};
    // The third turn is held until the poll has been watched while auditing.
    const held = new Promise<TurnOutcome>((resolve) => (release = resolve));
    const script: Scripted[] = [{ kind: "continue", stage: "industry" }, { kind: "audit", stage: "audit" }, held];
    const { engine, calls } = scripted(script, { pollCursor: async () => void (polls += 1) });
    const done = engine.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.getSnapshot().state, "auditing after the audit answer").toBe("auditing");
    expect(ui().activeRun?.turns, "the turn is noted in the store").toBe(3);
    const before = polls;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(polls, "no cursor poll while auditing").toBe(before);
    release({ kind: "done" });
    await done;
    const s = engine.getSnapshot();
    expect([s.state, s.error, s.stage, s.turns, calls.length]).toEqual(["idle", null, "audit", 3, 3]);
    expect(ui().activeRun, "the run is released").toBeNull();
  });

  it("polls the cursor every 2 s while running, one poll at a time", async () => {
    let polls = 0;
    let open = 0;
    let most = 0;
    const { engine } = scripted(["hold"], {
      pollCursor: async () => {
        polls += 1;
        open += 1;
        most = Math.max(most, open);
        await new Promise((r) => setTimeout(r, 5000));
        open -= 1;
      },
    });
    void engine.start();
    await vi.advanceTimersByTimeAsync(1999);
    expect(polls, "not before 2 s").toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls).toBe(1);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(most, "polls in flight at once").toBe(1);
    expect(polls, "a slow poll delays the next").toBeLessThanOrEqual(4);
    engine.stop();
    const after = polls;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(polls, "no poll after Stop").toBe(after);
  });

  it("retries busy answers every 20 s while waiting and stalls at the 90th", async () => {
    const { engine, calls } = scripted([busy()]);
    const done = engine.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.getSnapshot().state, "waiting after a busy answer").toBe("waiting");
    expect(ui().runWaiting, "the chip's flag follows the waiting state").toBe(true);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(calls.length, "no retry before 20 s").toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.length, "the retry after 20 s").toBe(2);
    await vi.advanceTimersByTimeAsync(20_000 * BUSY_ATTEMPTS);
    await done;
    const s = engine.getSnapshot();
    expect([s.state, s.error, s.stalled, calls.length]).toEqual(["stalled", STALLED_TEXT, true, 90]);
    expect(new Set(calls.map((c) => c.turn)), "all attempts belong to turn 1").toEqual(new Set([1]));
    expect(ui().runWaiting).toBe(false);
    expect(ui().activeRun).toBeNull();
  });

  it("ends after 12 turns with the safety-limit text and never sends a 13th", async () => {
    const { engine, calls } = scripted([{ kind: "continue" }]);
    await engine.start();
    expect(calls.map((c) => c.turn)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    expect(engine.getSnapshot().error).toBe(SAFETY_LIMIT_TEXT);
    expect(engine.getSnapshot().state).toBe("error");
  });

  it("ends an error turn with its text and tells the view when evidence is needed", async () => {
    let stale = 0;
    const { engine } = scripted([{ kind: "error", text: NEEDS_EVIDENCE_TEXT, inputsStale: true }], {
      inputsStale: () => void (stale += 1),
    });
    await engine.start();
    expect([engine.getSnapshot().state, engine.getSnapshot().error, stale]).toEqual(["error", NEEDS_EVIDENCE_TEXT, 1]);
  });

  it("reaches its deadline after 1,561,000 ms and aborts the request", async () => {
    const { engine, calls } = scripted(["hold"]);
    const done = engine.start();
    await vi.advanceTimersByTimeAsync(1_560_999);
    expect(engine.getSnapshot().state, "still running a millisecond before").toBe("running");
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect([engine.getSnapshot().state, engine.getSnapshot().error]).toEqual(["error", DEADLINE_TEXT]);
    expect(calls[0]?.signal.aborted, "the turn's request is cancelled").toBe(true);
  });

  it("refuses to start while another run, even an IPO one, is active; that run goes on", async () => {
    const ipo = ui().claimRun("ipo", "OFFER-1");
    const { engine, calls } = scripted([{ kind: "done" }]);
    await engine.start();
    expect(engine.getSnapshot().error).toBe(RUN_REFUSED_TEXT);
    expect(engine.getSnapshot().state).toBe("idle");
    expect(calls.length, "no turn sent").toBe(0);
    expect(ui().activeRun, "the IPO run is untouched").toEqual({ id: ipo, kind: "ipo", subject: "OFFER-1", turns: 0 });
  });

  it("needs a dossier id before the first turn", async () => {
    const { engine, calls } = scripted([{ kind: "done" }], { dossierId: async () => null });
    await engine.start();
    expect([engine.getSnapshot().error, calls.length]).toEqual(["Load the dossier before starting research.", 0]);
  });

  it("Stop cancels the turn in flight and clears the error and the stalled flag", async () => {
    const { engine, calls } = scripted(["hold"]);
    const done = engine.start();
    await vi.advanceTimersByTimeAsync(0);
    engine.stop();
    await done;
    const s = engine.getSnapshot();
    expect([s.state, s.error, s.stalled]).toEqual(["stopped", null, false]);
    expect(calls[0]?.signal.aborted).toBe(true);
    expect(ui().activeRun).toBeNull();
  });

  it("a run is one at a time per engine: Start during a run is ignored", async () => {
    const { engine, calls } = scripted(["hold"]);
    void engine.start();
    await vi.advanceTimersByTimeAsync(0);
    await engine.start();
    expect(calls.length).toBe(1);
    engine.stop();
  });
});

describe("the run through the bridge", () => {
  it("stops and cancels the turn's request when activeRun turns to another id", async () => {
    const host = installFakeHost({
      handlers: {
        core_request: (args: { operation: string }) =>
          args.operation === "research.advance" ? new Promise(() => {}) : Promise.reject({ kind: "x", detail: "no", status: null }),
        cancel_core_request: () => null,
      },
    });
    const engine = new RunEngine({ kind: "stock", subject: "TCS", dossierId: async () => "d-9", step: stockTurn });
    const done = engine.start();
    await vi.advanceTimersByTimeAsync(0);
    const advance = host.calls.find((c: { cmd: string }) => c.cmd === "core_request") as { args: { requestId: number; body: unknown } };
    expect(advance.args.body).toEqual({ subject: "TCS", dossier_id: "d-9" });
    ui().retireRun();
    await done;
    await vi.advanceTimersByTimeAsync(0);
    expect([engine.getSnapshot().state, engine.getSnapshot().error]).toEqual(["stopped", CANCEL_TEXT]);
    const cancels = host.calls.filter((c: { cmd: string }) => c.cmd === "cancel_core_request");
    expect(cancels.map((c: { args: unknown }) => c.args)).toEqual([{ requestId: advance.args.requestId }]);
  });
});

describe("one research.advance answer", () => {
  const rows: [name: string, answer: Parameters<typeof readAdvance>[0], want: TurnOutcome][] = [
    ["ok false with a detail", { ok: false, detail: "Worker crashed.", error_code: "crash" }, { kind: "error", text: "Worker crashed." }],
    ["ok false with only a code", { ok: false, error_code: "no_model" }, { kind: "error", text: "no_model" }],
    ["ok missing", {}, { kind: "error", text: WORKER_FAILED_TEXT }],
    ["audit", { ok: true, next_action: "audit", next_stage: "audit" }, { kind: "audit", stage: "audit" }],
    ["done", { ok: true, next_action: "done", stage: "synthesis" }, { kind: "done", stage: "synthesis" }],
    ["stage, stage given as text", { ok: true, next_action: "stage", stage: "moat" }, { kind: "continue", stage: "moat" }],
    ["stage as an object is no stage", { ok: true, next_action: "stage", stage: { key: "moat" } }, { kind: "continue", stage: null }],
    [
      "wait_for_input",
      { ok: true, next_action: "wait_for_input", next_stage: "financials" },
      { kind: "error", text: NEEDS_EVIDENCE_TEXT, stage: "financials", inputsStale: true },
    ],
    ["an unknown next action", { ok: true, next_action: "dance" }, { kind: "error", text: NO_NEXT_STEP_TEXT, stage: null }],
  ];
  it.each(rows)("%s", (name, answer, want) => expect(readAdvance(answer), name).toEqual(want));
});

describe("the one-slot gate", () => {
  it("refuses a second request while one is admitted, then admits again", async () => {
    const admit = createGate();
    let finish: () => void = () => {};
    const first = admit(() => new Promise<void>((r) => (finish = r)));
    await expect(admit(async () => 1)).rejects.toThrow(GATE_TEXT);
    finish();
    await first;
    await expect(admit(async () => 2)).resolves.toBe(2);
  });
});

describe("the cursor watch", () => {
  it("re-reads the subject only when id, revision, stage_cursor, status or updated_ts changed", async () => {
    const base = { id: "d-1", revision: 2, stage_cursor: "moat", status: "open", updated_ts: 100 };
    const answers = [
      ["the first poll sets the baseline", base, 0],
      ["nothing changed", base, 0],
      ["another member changed", { ...base, verdict_summary: "x" }, 0],
      ["the stage cursor moved", { ...base, stage_cursor: "financials" }, 1],
      ["updated_ts moved", { ...base, stage_cursor: "financials", updated_ts: 101 }, 2],
      ["revision moved", { ...base, stage_cursor: "financials", updated_ts: 101, revision: 3 }, 3],
    ] as const;
    let i = 0;
    installFakeHost({
      handlers: {
        core_request: (args: { operation: string; query: unknown }) => {
          expect(args.query).toEqual({ subject: "INFY", detail: "cursor" });
          return [200, { dossier: answers[i]?.[1] }];
        },
      },
    });
    let rereads = 0;
    const poll = createCursorWatch("INFY", () => void (rereads += 1));
    for (; i < answers.length; i++) {
      await poll();
      expect(rereads, answers[i]?.[0]).toBe(answers[i]?.[2]);
    }
  });
});
