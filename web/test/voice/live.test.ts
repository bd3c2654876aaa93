import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_PRIVACY_NOTE, LiveStream, type LiveDeps } from "../../src/voice/live";
import type { LiveAnswer } from "../../src/voice/api/schemas";

const ok = (events: LiveAnswer["events"] = []): LiveAnswer => ({ ok: true, events, transport: null, error: "", reason: "", privacy: "" });
const refused = (reason: string): LiveAnswer => ({ ...ok(), ok: false, reason });
const samples = (n: number) => new Int16Array(n).fill(7);

function rig(answer: (pcm: Int16Array, end: boolean, index: number) => Promise<LiveAnswer> | LiveAnswer = () => ok()) {
  const log: string[] = [];
  const frames: Array<{ length: number; end: boolean }> = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const deps: LiveDeps = {
    send: async (pcm, end) => {
      const index = frames.length;
      frames.push({ length: pcm.length, end });
      log.push(`frame:${pcm.length}${end ? ":end" : ""}`);
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      try {
        return await answer(pcm, end, index);
      } finally {
        inFlight -= 1;
      }
    },
    accepting: () => true,
    onReady: (note) => log.push(`note:${note}`),
    onPartial: (text) => log.push(`partial:${text}`),
    onCommit: (text) => log.push(`commit:${text}`),
    onFallback: (reason) => log.push(`fallback:${reason}`),
  };
  return { stream: new LiveStream(deps), log, frames, deps, maxInFlight: () => maxInFlight };
}

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe("live streaming", () => {
  it("answers the empty first frame and shows the note before any audio frame leaves", async () => {
    let open!: (a: LiveAnswer) => void;
    const r = rig((pcm, _end, index) => (index === 0 ? new Promise((res) => (open = res)) : ok()));
    const starting = r.stream.start();
    r.stream.push(samples(2_000)); // before the first answer: dropped
    open({ ...ok(), transport: { type: "gemini_live", gemini_live_available: true, reason: "", privacy: "" } });
    await starting;
    r.stream.push(samples(2_000));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.log).toEqual(["frame:0", `note:${DEFAULT_PRIVACY_NOTE}`, "frame:2000"]);
  });

  it("sends frames of at least 1,600 samples strictly one after another, and a last frame with end true", async () => {
    const pending: Array<() => void> = [];
    const r = rig((_pcm, _end, index) => (index === 0 ? ok() : new Promise((res) => pending.push(() => res(ok())))));
    await r.stream.start();
    r.stream.push(samples(683));
    r.stream.push(samples(683));
    expect(r.frames.length, "1,366 samples wait").toBe(1);
    r.stream.push(samples(683)); // 2,049: the first audio frame leaves
    for (let i = 0; i < 5; i++) r.stream.push(samples(683)); // queued while it is out
    await vi.advanceTimersByTimeAsync(0);
    expect(r.frames.map((f) => f.length)).toEqual([0, 2_049]);
    pending.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.frames.map((f) => f.length)).toEqual([0, 2_049, 3_415]);
    r.stream.push(samples(500));
    const stopping = r.stream.stop();
    pending.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    pending.shift()?.();
    await stopping;
    expect(r.frames.at(-1)).toEqual({ length: 500, end: true });
    expect(r.frames.slice(1, -1).every((f) => f.length >= 1_600 && !f.end)).toBe(true);
    expect(r.maxInFlight()).toBe(1);
  });

  it("commits a partial after 1,200 ms, a committed text at once, and ignores a repeated commit", async () => {
    const script: LiveAnswer[] = [
      ok([{ type: "partial", text: "show inf", code: "" }]),
      ok([{ type: "partial", text: "show infy", code: "" }]),
      ok([{ type: "committed", text: "show infy", code: "" }]),
      ok([{ type: "committed", text: "open news", code: "" }]),
    ];
    const r = rig((_pcm, _end, index) => (index === 0 ? ok() : (script[index - 1] ?? ok())));
    await r.stream.start();
    r.stream.push(samples(1_600));
    await vi.advanceTimersByTimeAsync(1_000);
    r.stream.push(samples(1_600)); // a newer partial restarts the timer
    await vi.advanceTimersByTimeAsync(1_199);
    expect(r.log.filter((l) => l.startsWith("commit")), "not yet").toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    r.stream.push(samples(1_600));
    await vi.advanceTimersByTimeAsync(0);
    r.stream.push(samples(1_600));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.log.filter((l) => !l.startsWith("frame"))).toEqual([
      `note:${DEFAULT_PRIVACY_NOTE}`,
      "partial:show inf",
      "partial:show infy",
      "commit:show infy",
      "commit:open news",
    ]);
  });

  const fallbacks: Array<[string, (pcm: Int16Array, end: boolean, index: number) => LiveAnswer | Promise<LiveAnswer>, string]> = [
    ...["sdk_missing", "missing_key", "connect_failed", "session_limit", "invalid_session", "closed"].map(
      (reason): [string, (p: Int16Array, e: boolean, i: number) => LiveAnswer, string] => [
        `a frame refused with ${reason}`,
        (_p, _e, i) => (i === 0 ? ok() : refused(reason)),
        reason,
      ],
    ),
    ["an error event", (_p, _e, i) => (i === 0 ? ok() : ok([{ type: "error", text: "", code: "upstream" }])), "upstream"],
    ["a failed frame", (_p, _e, i) => (i === 0 ? ok() : Promise.reject(new Error("reset"))), ""],
    ["a refused start", () => refused("missing_key"), "missing_key"],
    ["a failed start", () => Promise.reject(new Error("reset")), ""],
  ];
  it.each(fallbacks)("%s ends the stream and falls back", async (row, answer, reason) => {
    const r = rig(answer);
    await r.stream.start();
    r.stream.push(samples(1_600));
    await vi.advanceTimersByTimeAsync(0);
    const sent = r.frames.length;
    r.stream.push(samples(1_600));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.log.filter((l) => l.startsWith("fallback")), row).toEqual([`fallback:${reason}`]);
    expect(r.frames.length, `${row}: nothing sent after the fallback`).toBe(sent);
    expect(r.stream.open, row).toBe(false);
  });
});
