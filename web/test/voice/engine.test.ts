import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BridgeError, type OperationCall } from "../../src/shell/bridge";
import { type ClientAction, REFUSED_TEXT, STALE_TEXT } from "../../src/voice/actions";
import type { Applied } from "../../src/voice/apply";
import type { VoiceSnapshot } from "../../src/voice/context";
import {
  BUSY_TEXT,
  type EngineDeps,
  OTHER_TURN_TEXT,
  RECEIPT_FAILED_TEXT,
  RELAY_FAILED_TEXT,
  STATUS_TEXTS,
  STOPPED_TEXT,
  TIMEOUT_TEXT,
  TURN_UNFINISHED_TEXT,
  UNVERIFIED_TEXT,
  VOICE_FAILED_TEXT,
  VoiceEngine,
} from "../../src/voice/engine";

// ---- a scripted core and host ----

type Script = (body: any) => unknown;

function rig(options: { turn?: Script; ops?: Record<string, Script>; revision?: string; spoken?: boolean } = {}) {
  const calls: Array<{ op: string; body: any; requestId?: number }> = [];
  const commands: Array<{ cmd: string; args: any }> = [];
  const applied: string[] = [];
  let revision = options.revision ?? "sha256:now";
  let turnIds = 0;
  let requestIds = 100;
  const ops: Record<string, Script> = {
    "voice.sessionCreate": () => ({ ok: true, session_id: "vs-1", transport: { type: "local" } }),
    "voice.context": () => ({ ok: true }),
    "voice.turn": options.turn ?? ((body) => ({ ok: true, turn_id: body.turn_id, display_text: "Hello", speech_text: "" })),
    "voice.abort": () => ({ ok: true }),
    "voice.actionReceipt": () => ({ ok: true }),
    "voice.sessionEnd": () => ({ ok: true }),
    ...options.ops,
  };
  const deps: EngineDeps = {
    call: async (op: string, call: OperationCall) => {
      calls.push({ op, body: call.body, ...(call.requestId ? { requestId: call.requestId } : {}) });
      const answer = await ops[op]!(call.body);
      if (answer && typeof answer === "object" && "__status" in answer) {
        return { status: (answer as { __status: number }).__status, data: {} };
      }
      return { status: 200, data: answer };
    },
    invoke: async (cmd, args) => {
      commands.push({ cmd, args });
      return null;
    },
    snapshot: async () => ({ context_revision: revision }) as VoiceSnapshot,
    apply: async (a): Promise<Applied> => {
      applied.push(a.call_id);
      return { ok: true, text: `Applied ${a.action_id}.` };
    },
    connected: () => true,
    localSpeech: () => true,
    readAloud: () => false,
    locale: () => "en-IN",
    newTurnId: () => `turn-${++turnIds}`,
    newRequestId: () => ++requestIds,
    now: () => new Date(Date.UTC(2026, 11, 14, 9, 30)),
  };
  const engine = new VoiceEngine(deps, "");
  return {
    engine,
    calls,
    commands,
    applied,
    deps,
    setRevision: (r: string) => (revision = r),
    receipts: () => calls.filter((c) => c.op === "voice.actionReceipt").map((c) => c.body.receipt),
  };
}

const act = (id: string, callId: string, args: Record<string, string> = {}, revision = "sha256:now"): ClientAction => ({
  action_id: id,
  call_id: callId,
  context_revision: revision,
  arguments: args,
  risk_class: "",
  requires_confirmation: false,
  reason: "",
});

beforeEach(() => vi.useFakeTimers({ now: Date.UTC(2026, 11, 14, 9, 30) }));
afterEach(() => vi.useRealTimers());

describe("a voice turn", () => {
  it("sends the context, then the turn with a fresh turn id, request id and locale; an answer clears the draft", async () => {
    const r = rig();
    r.engine.setDraft("  what moved INFY?  ");
    await r.engine.sendTurn();
    expect(r.calls.map((c) => c.op)).toEqual(["voice.sessionCreate", "voice.context", "voice.turn"]);
    const turn = r.calls[2]!;
    expect(turn.body).toMatchObject({ session_id: "vs-1", turn_id: "turn-1", transcript: "what moved INFY?", context_revision: "sha256:now", locale: "en-IN" });
    expect(turn.requestId).toBe(101);
    const view = r.engine.getView();
    expect(view.draft).toBe("");
    expect(view.captions).toEqual([
      { who: "user", text: "what moved INFY?" },
      { who: "assistant", text: "Hello" },
    ]);
    expect(view.error).toBeNull();
  });

  it("does nothing when the text is empty, too long, or another turn runs", async () => {
    let release!: (v: unknown) => void;
    const r = rig({ turn: (body) => new Promise((res) => (release = () => res({ ok: true, turn_id: body.turn_id }))) });
    await r.engine.sendTurn("   ");
    await r.engine.sendTurn("x".repeat(2_001));
    expect(r.calls, "empty and overlong").toHaveLength(0);
    const first = r.engine.sendTurn("one");
    await vi.advanceTimersByTimeAsync(0);
    await r.engine.sendTurn("two");
    expect(r.calls.filter((c) => c.op === "voice.turn"), "one at a time").toHaveLength(1);
    release(null);
    await first;
  });

  const failures: Array<[string, Script, string]> = [
    ["404", () => ({ __status: 404 }), STATUS_TEXTS[404]!],
    ["403", () => ({ __status: 403 }), STATUS_TEXTS[403]!],
    ["409", () => ({ __status: 409 }), STATUS_TEXTS[409]!],
    ["429 as a bridge failure", () => Promise.reject(new BridgeError("http", "limit", 429)), STATUS_TEXTS[429]!],
    ["busy", () => Promise.reject(new BridgeError("busy", "busy")), BUSY_TEXT],
    ["another relay failure", () => Promise.reject(new BridgeError("transport", "reset")), RELAY_FAILED_TEXT],
    ["an answer of another shape", () => ({ ok: "yes" }), UNVERIFIED_TEXT],
    ["another turn's answer", () => ({ ok: true, turn_id: "turn-99", display_text: "x", client_actions: [] }), OTHER_TURN_TEXT],
    ["a not-ok answer", (body: any) => ({ ok: false, turn_id: body.turn_id }), TURN_UNFINISHED_TEXT],
  ];
  it.each(failures)("%s: its text, the draft kept, no action applied", async (row, turn, text) => {
    const r = rig({
      turn: async (body) => {
        const answer = await turn(body);
        return answer;
      },
    });
    r.engine.setDraft("show INFY");
    await r.engine.sendTurn();
    const view = r.engine.getView();
    expect(view.error, row).toBe(text);
    expect(view.draft, row).toBe("show INFY");
    expect(view.turnRunning, row).toBe(false);
    expect(r.applied, row).toEqual([]);
  });

  it("times out after 30 s: cancels the request, aborts the turn, shows the time-out text and ignores a late answer", async () => {
    let release!: (v: unknown) => void;
    const r = rig({
      turn: (body) =>
        new Promise((res) => (release = () => res({ ok: true, turn_id: body.turn_id, display_text: "late", client_actions: [act("app_navigate", "c1", { target: "news" })] }))),
    });
    r.engine.setDraft("slow question");
    const turn = r.engine.sendTurn();
    await vi.advanceTimersByTimeAsync(29_999);
    expect(r.commands.filter((c) => c.cmd === "cancel_core_request"), "before 30 s").toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.commands).toContainEqual({ cmd: "cancel_core_request", args: { requestId: 101 } });
    expect(r.calls.find((c) => c.op === "voice.abort")?.body).toEqual({ session_id: "vs-1", turn_id: "turn-1" });
    expect(r.engine.getView().timedOut).toBe(true);
    expect(TIMEOUT_TEXT).toBe("That took too long. You can keep waiting or stop.");
    release(null);
    await turn;
    const view = r.engine.getView();
    expect(view.captions.map((c) => c.text)).toEqual(["slow question"]);
    expect(view.draft).toBe("slow question");
    expect(r.applied).toEqual([]);
  });

  it("Stop cancels the turn in flight, stops speech and keeps the text", async () => {
    const r = rig({ turn: () => new Promise(() => {}) });
    void r.engine.sendTurn("stop me");
    await vi.advanceTimersByTimeAsync(0);
    r.engine.stop();
    expect(r.commands.map((c) => c.cmd)).toEqual(["cancel_core_request", "speech_stop"]);
    expect(r.engine.getView()).toMatchObject({ notice: STOPPED_TEXT, turnRunning: false });
  });

  it("speaks the reply when the turn was spoken, and the pulse follows speech events only while speaking", async () => {
    let finishSpeaking!: () => void;
    const r = rig({ turn: (body) => ({ ok: true, turn_id: body.turn_id, display_text: "Shown", speech_text: "s".repeat(4_100) }) });
    r.deps.invoke = async (cmd, args) => {
      r.commands.push({ cmd, args });
      if (cmd === "speech_speak") await new Promise<void>((res) => (finishSpeaking = res));
      return null;
    };
    r.engine.pulse("start");
    expect(r.engine.getView().pulse, "not speaking").toBe(0);
    const turn = r.engine.sendTurn("read it", true);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.engine.getView().state).toBe("speaking");
    const speak = r.commands.find((c) => c.cmd === "speech_speak")!;
    expect(speak.args.text).toHaveLength(4_000);
    const pulses: number[] = [];
    for (const kind of ["start", "end", "word", "word", "word"]) {
      r.engine.pulse(kind);
      pulses.push(r.engine.getView().pulse);
    }
    expect(pulses).toEqual([1, 0, 1, 0.35, 1]);
    finishSpeaking();
    await turn;
    expect(r.engine.getView().pulse).toBe(0);
  });
});

describe("client actions through the engine", () => {
  it("applies a repeated call id once and receipts the repeat as duplicate", async () => {
    const r = rig({
      turn: (body) => ({
        ok: true,
        turn_id: body.turn_id,
        client_actions: [act("app_navigate", "c1", { target: "news" }), act("app_navigate", "c1", { target: "news" })],
      }),
    });
    await r.engine.sendTurn("news please");
    expect(r.applied).toEqual(["c1"]);
    expect(r.receipts().map((x) => [x.status, x.summary])).toEqual([
      ["executed", "Applied app_navigate."],
      ["duplicate", REFUSED_TEXT],
    ]);
    expect(r.receipts()[0].timestamp).toBe("2026-12-14T09:30:00.000Z");
  });

  it("denies and receipts an invalid action, and refuses a stale risky one without applying it", async () => {
    const r = rig({
      turn: (body) => ({
        ok: true,
        turn_id: body.turn_id,
        client_actions: [act("app_navigate", "bad", { target: "https://evil.test" }), act("research_restart", "old", { subject: "INFY" }, "sha256:before")],
      }),
    });
    await r.engine.sendTurn("restart INFY");
    expect(r.applied).toEqual([]);
    expect(r.receipts().map((x) => [x.call_id, x.status, x.summary])).toEqual([
      ["bad", "denied", REFUSED_TEXT],
      ["old", "stale", STALE_TEXT],
    ]);
    expect(r.engine.getView().confirmation).toBeNull();
  });

  it("waits for confirmation; Confirm applies as confirmed, Cancel receipts denied with summary Cancelled", async () => {
    const r = rig({
      turn: (body) => ({
        ok: true,
        turn_id: body.turn_id,
        client_actions: [act("portfolio_sync", "p1"), act("app_navigate", "after", { target: "news" })],
      }),
    });
    await r.engine.sendTurn("refresh");
    expect(r.engine.getView().confirmation?.call_id, "the box is up").toBe("p1");
    expect(r.engine.getView().state).toBe("awaitingConfirmation");
    expect(r.applied, "nothing before the user answers, and later actions wait").toEqual([]);
    await r.engine.confirm();
    expect(r.applied).toEqual(["p1"]);
    expect(r.receipts().at(-1)).toMatchObject({ call_id: "p1", status: "confirmed" });

    await r.engine.handleAction(act("chat_clear_history", "c2"));
    expect(r.engine.getView().confirmation?.call_id).toBe("c2");
    await r.engine.cancelConfirmation();
    expect(r.receipts().at(-1)).toMatchObject({ call_id: "c2", status: "denied", summary: "Cancelled" });
    expect(r.engine.getView().receipts.at(-1)).toBe("Cancelled");
    await r.engine.handleAction(act("chat_clear_history", "c2"));
    expect(r.applied, "a cancelled call is handled").toEqual(["p1"]);
  });

  it("reports a receipt that could not be recorded and does not repeat the action", async () => {
    const r = rig({ ops: { "voice.actionReceipt": () => Promise.reject(new BridgeError("transport", "reset")) } });
    await r.engine.handleAction(act("app_navigate", "n1", { target: "news" }));
    await r.engine.handleAction(act("app_navigate", "n1", { target: "news" }));
    expect(r.applied).toEqual(["n1"]);
    expect(r.engine.getView().error).toBe(RECEIPT_FAILED_TEXT);
  });
});

describe("closing", () => {
  it("ends the session, and a session created after closing is ended at once", async () => {
    let create!: () => void;
    const r = rig({
      ops: { "voice.sessionCreate": () => new Promise((res) => (create = () => res({ ok: true, session_id: "vs-late" }))) },
    });
    void r.engine.sendTurn("hello");
    await vi.advanceTimersByTimeAsync(0);
    const closing = r.engine.close();
    create();
    await closing;
    await vi.advanceTimersByTimeAsync(0);
    expect(r.calls.filter((c) => c.op === "voice.sessionEnd").map((c) => c.body)).toEqual([{ session_id: "vs-late" }]);
    expect(r.calls.some((c) => c.op === "voice.turn")).toBe(false);
  });
});

describe("an apply step that fails", () => {
  // The ways a read or call behind an action fails: the host's transport,
  // the relay refusing the core's status, a busy core, an answer of the
  // wrong shape. Each is recorded as failed with its sentence.
  const failures: Array<[string, () => unknown, string]> = [
    ["a transport failure", () => new BridgeError("transport", "Connection refused."), RELAY_FAILED_TEXT],
    ["a relay refusal", () => new BridgeError("bad_status", "control API returned HTTP 500", 500), RELAY_FAILED_TEXT],
    ["a relay refusal whose status voice uses for itself", () => new BridgeError("bad_status", "control API returned HTTP 404", 404), RELAY_FAILED_TEXT],
    ["a busy core", () => new BridgeError("busy", "busy", 503), BUSY_TEXT],
    ["an unreadable answer", () => new Error("Core sent unreadable portfolio.overview: invalid"), VOICE_FAILED_TEXT],
  ];

  function failing(failure: () => unknown, failOn: string) {
    const r = rig({
      turn: (body) => ({
        ok: true,
        turn_id: body.turn_id,
        client_actions: [act("app_open_dossier", "d1", { subject: "INFY" }), act("app_navigate", "n1", { target: "news" })],
      }),
    });
    r.deps.apply = async (a): Promise<Applied> => {
      r.applied.push(a.call_id);
      if (a.call_id === failOn) throw failure();
      return { ok: true, text: `Applied ${a.action_id}.` };
    };
    return r;
  }

  it.each(failures)("%s in a turn: receipted as failed and the turn's later actions still run", async (row, failure, text) => {
    const r = failing(failure, "d1");
    await r.engine.sendTurn("open INFY then news");
    expect(r.applied, row).toEqual(["d1", "n1"]);
    expect(r.receipts().map((x) => [x.call_id, x.status, x.summary]), row).toEqual([
      ["d1", "failed", text],
      ["n1", "executed", "Applied app_navigate."],
    ]);
    expect(r.engine.getView().receipts, row).toEqual([text, "Applied app_navigate."]);
    expect(r.engine.getView().error, row).toBeNull();
  });

  it.each(failures)("%s after Confirm: receipted as failed, the engine free again", async (row, failure, text) => {
    const r = failing(failure, "p1");
    await r.engine.handleAction(act("portfolio_sync", "p1"));
    expect(r.engine.getView().confirmation?.call_id, row).toBe("p1");
    await expect(r.engine.confirm(), row).resolves.toBeUndefined();
    expect(r.receipts().map((x) => [x.call_id, x.status, x.summary]), row).toEqual([["p1", "failed", text]]);
    expect(r.engine.getView(), row).toMatchObject({ applying: false, confirmation: null, receipts: [text] });
    await r.engine.handleAction(act("app_navigate", "n2", { target: "news" }));
    expect(r.applied, `${row}: the next action is taken`).toEqual(["p1", "n2"]);
  });

  it.each(failures)("%s from a pressed action button: receipted as failed, the engine free again", async (row, failure, text) => {
    const r = failing(failure, "d1");
    await expect(r.engine.handleAction(act("app_open_dossier", "d1", { subject: "INFY" })), row).resolves.toBeUndefined();
    expect(r.receipts().map((x) => [x.call_id, x.status, x.summary]), row).toEqual([["d1", "failed", text]]);
    expect(r.engine.getView(), row).toMatchObject({ applying: false, receipts: [text], handled: ["d1"] });
    await r.engine.handleAction(act("app_navigate", "n2", { target: "news" }));
    expect(r.applied, `${row}: the next action is taken`).toEqual(["d1", "n2"]);
  });
});
