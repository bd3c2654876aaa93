import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CaptureSink } from "../../src/voice/capture";
import { CaptureError, MIC_DENIED_TEXT } from "../../src/voice/capture";
import type { VoiceSnapshot } from "../../src/voice/context";
import { type EngineDeps, VoiceEngine } from "../../src/voice/engine";
import { DEFAULT_PRIVACY_NOTE } from "../../src/voice/live";
import { type ListeningDeps, VoiceListening } from "../../src/voice/listening";
import type { LiveAnswer } from "../../src/voice/api/schemas";
import { liveNotice } from "../../src/voice/texts";

const ok = (events: LiveAnswer["events"] = []): LiveAnswer => ({ ok: true, events, transport: null, error: "", reason: "", privacy: "" });
const loud = () => new Int16Array(1_600).fill(2_000);
const silent = () => new Int16Array(1_600);

function rig(frame: (index: number) => LiveAnswer | Promise<LiveAnswer>, options: { capture?: () => Promise<void> } = {}) {
  const log: string[] = [];
  let sink: CaptureSink | null = null;
  const turns: string[] = [];
  const engineDeps: EngineDeps = {
    call: async (op, call) => {
      if (op === "voice.turn") {
        const body = call.body as { turn_id: string; transcript: string };
        turns.push(body.transcript);
        return { status: 200, data: { ok: true, turn_id: body.turn_id, display_text: "ok" } };
      }
      return { status: 200, data: { ok: true, session_id: "vs-1" } };
    },
    invoke: async () => null,
    snapshot: async () => ({ context_revision: "sha256:x" }) as VoiceSnapshot,
    apply: async () => ({ ok: true, text: "" }),
    connected: () => true,
    localSpeech: () => true,
    readAloud: () => false,
    locale: () => "en-IN",
    newTurnId: () => "t1",
    newRequestId: () => 1,
    now: () => new Date(0),
  };
  const engine = new VoiceEngine(engineDeps);
  let frames = 0;
  const deps: ListeningDeps = {
    startCapture: async (s) => {
      await options.capture?.();
      sink = s;
      log.push("capture");
      return { stop: () => log.push("capture-stop") };
    },
    liveFrame: async (_id, pcm, end) => {
      log.push(`frame:${pcm.length}${end ? ":end" : ""}`);
      return frame(frames++);
    },
    transcribe: async (pcm) => {
      log.push(`transcribe:${pcm.length}`);
      return "what moved";
    },
    localSpeech: () => true,
    onNotice: (t) => log.push(`notice:${t}`),
    onPrivacy: (t) => log.push(`privacy:${t}`),
    onLevel: () => {},
    onLiveCaption: () => {},
  };
  const listening = new VoiceListening(engine, deps);
  return { engine, listening, log, turns, block: (b: Int16Array) => sink!.onBlock(b), micFails: (text: string) => sink!.onFailure(text) };
}

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe("choosing and leaving live mode", () => {
  it("sends no audio frame before the privacy note, then streams", async () => {
    const r = rig(() => ok());
    await r.listening.begin("vs-1", { type: "gemini_live", gemini_live_available: true, reason: "" });
    r.block(loud());
    await vi.advanceTimersByTimeAsync(0);
    expect(r.log).toEqual(["capture", "frame:0", `privacy:${DEFAULT_PRIVACY_NOTE}`, "frame:1600"]);
    expect(r.listening.current).toBe("live");
  });

  it.each(["sdk_missing", "missing_key", "connect_failed", "session_limit", "invalid_session", "closed"])(
    "a frame refused with %s falls back to local listening",
    async (reason) => {
      const r = rig((i) => (i === 0 ? ok() : { ...ok(), ok: false, reason }));
      await r.listening.begin("vs-1", { type: "", gemini_live_available: true, reason: "" });
      r.block(loud());
      await vi.advanceTimersByTimeAsync(0);
      expect(r.listening.current, reason).toBe("local");
      expect(r.log, reason).toContain(`privacy:null`);
      expect(r.log.filter((l) => l.startsWith("notice")), reason).toHaveLength(1);
      // Local listening now hears an utterance and sends it as a turn.
      r.block(loud());
      for (let i = 0; i < 12; i++) r.block(silent());
      await vi.advanceTimersByTimeAsync(0);
      expect(r.log, reason).toContain(`transcribe:${1_600 * 13}`);
      expect(r.turns, reason).toEqual(["what moved"]);
      expect(r.log.filter((l) => l.startsWith("frame")).length, `${reason}: no frame after the fallback`).toBe(2);
    },
  );

  // The microphone failing stops live like a refused frame: the notice, then
  // local listening with the microphone asked for afresh.
  it.each([
    ["mid-stream", false],
    ["as live starts", true],
  ])("a microphone failing %s falls back to local listening", async (row, atStart) => {
    let captures = 0;
    const r = rig(() => ok(), {
      capture: async () => {
        captures += 1;
        if (atStart && captures === 1) throw new CaptureError("No usable microphone input.");
      },
    });
    await r.listening.begin("vs-1", { type: "gemini_live", gemini_live_available: true, reason: "" });
    if (!atStart) r.micFails("The microphone disconnected. Choose an available input and try again.");
    await vi.advanceTimersByTimeAsync(0);
    expect(r.listening.current, row).toBe("local");
    expect(r.engine.getView().error, row).toBeNull();
    expect(r.log.filter((l) => l.startsWith("notice")), row).toEqual([`notice:${liveNotice("connect_failed", true)}`]);
    r.block(loud());
    for (let i = 0; i < 12; i++) r.block(silent());
    await vi.advanceTimersByTimeAsync(0);
    expect(r.turns, row).toEqual(["what moved"]);
  });

  it("uses local listening with the build's notice when the core lacks live support", async () => {
    const r = rig(() => ok());
    await r.listening.begin("vs-1", { type: "local", gemini_live_available: false, reason: "sdk_missing" });
    expect(r.log).toEqual([`notice:${liveNotice("sdk_missing", true)}`, "capture"]);
    expect(r.engine.getView().state).toBe("listening");
  });

  it("shows a refused microphone and stops listening", async () => {
    const r = rig(() => ok(), { capture: () => Promise.reject(new CaptureError(MIC_DENIED_TEXT)) });
    await r.listening.begin("vs-1", null);
    expect(r.engine.getView().error).toBe(MIC_DENIED_TEXT);
    expect(r.listening.current).toBe("off");
  });

  it("closing live sends the queued rest in a last frame", async () => {
    const r = rig(() => ok());
    await r.listening.begin("vs-1", { type: "gemini_live", gemini_live_available: false, reason: "" });
    r.block(new Int16Array(700));
    await r.listening.close();
    expect(r.log.slice(-2)).toEqual(["frame:700:end", "capture-stop"]);
  });
});
