import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { contextualStrings, LevelGate, pcmToBase64, resampleBlock } from "../../src/voice/audio";
import {
  END_SILENCE_SAMPLES,
  MAX_UTTERANCE_SAMPLES,
  PRE_ROLL_SAMPLES,
  RELISTEN_MS,
  runListeningLoop,
  transcriptText,
  Utterance,
} from "../../src/voice/utterance";

// ---- synthetic audio ----

const SPEECH = 2_000; // RMS 0.061 as a fraction of 32,768
const QUIET = 100; // RMS 0.003: below the speech threshold
const block = (value: number, length = 683) => new Int16Array(length).fill(value);
const floats = (values: number[]) => Float32Array.from(values);

describe("resampling one block to 16 kHz", () => {
  const rows: Array<[string, Float32Array, number, number]> = [
    ["48 kHz × 2,048", new Float32Array(2_048), 48_000, 683],
    ["44.1 kHz × 2,048", new Float32Array(2_048), 44_100, 743],
    ["16 kHz keeps its length", new Float32Array(2_048), 16_000, 2_048],
    ["8 kHz doubles", new Float32Array(100), 8_000, 200],
    ["an empty block", new Float32Array(0), 48_000, 0],
  ];
  it.each(rows)("%s", (row, input, rate, length) => {
    expect(resampleBlock(input, rate).length, row).toBe(length);
  });

  it("clamps to −1..1 and truncates × 32,767 toward zero", () => {
    const out = resampleBlock(floats([2, -3, 0.5, -0.5, 0.00002, -0.00002]), 16_000);
    expect(Array.from(out)).toEqual([32_767, -32_767, 16_383, -16_383, 0, 0]);
  });

  it("interpolates between neighbours and carries nothing from the block before", () => {
    // At 32 kHz every output sample lands on an input sample.
    expect(Array.from(resampleBlock(floats([0, 1, 0.5, 0.5]), 32_000))).toEqual([0, 16_383]);
    // At 8 kHz every second output sample is halfway between two inputs.
    expect(Array.from(resampleBlock(floats([0, 0.5]), 8_000))).toEqual([0, 8_191, 16_383, 16_383]);
    const first = resampleBlock(floats([1, 1, 1]), 48_000);
    const second = resampleBlock(floats([0, 0, 0]), 48_000);
    expect(Array.from(first)).toEqual([32_767]);
    expect(Array.from(second)).toEqual([0]);
  });
});

describe("the microphone level", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it("reports min(1, 4 × RMS) at most every 80 ms", () => {
    const levels: number[] = [];
    const gate = new LevelGate((l) => levels.push(l));
    const loud = new Float32Array(2_048).fill(0.5);
    const soft = new Float32Array(2_048).fill(0.1);
    gate.offer(soft); // t=0: reported
    vi.advanceTimersByTime(43);
    gate.offer(loud); // t=43: dropped
    vi.advanceTimersByTime(36);
    gate.offer(loud); // t=79: dropped
    vi.advanceTimersByTime(1);
    gate.offer(loud); // t=80: reported, capped at 1
    expect(levels).toHaveLength(2);
    expect(levels[0]).toBeCloseTo(0.4, 6);
    expect(levels[1]).toBe(1);
  });
});

describe("packing an utterance", () => {
  it("encodes little-endian bytes across several 32,768-byte slices", () => {
    // 40,001 samples = 80,002 bytes: three slices, none a multiple of three long.
    const pcm = new Int16Array(40_001);
    for (let i = 0; i < pcm.length; i++) pcm[i] = ((i * 7919) % 65_536) - 32_768;
    const text = pcmToBase64(pcm);
    const bytes = Buffer.from(text, "base64");
    expect(bytes.length).toBe(80_002);
    expect(bytes.equals(Buffer.from(pcm.buffer))).toBe(true);
    expect(Array.from(Buffer.from(pcmToBase64(Int16Array.of(1, -2)), "base64"))).toEqual([1, 0, 0xfe, 0xff]);
  });

  it("limits recogniser hints to 80 distinct texts of at most 120 characters", () => {
    const many = Array.from({ length: 60 }, (_, i) => ({ symbol: `SYM${i}`, name: `Name ${i}` }));
    const hints = contextualStrings([{ symbol: "INFY", name: "x".repeat(200) }, { symbol: "INFY", name: null }, ...many]);
    expect(hints).toHaveLength(80);
    expect(hints[0]).toBe("INFY");
    expect(hints[1]).toBe("x".repeat(120));
    expect(new Set(hints).size).toBe(80);
    expect(contextualStrings([{ symbol: "  ", name: "" }])).toEqual([]);
  });

  it.each([
    ["a string answer", "  hello  ", "hello"],
    ["an object answer", { text: " add INFY " }, "add INFY"],
    ["an overlong answer", "a".repeat(2_500), "a".repeat(2_000)],
    ["an unreadable answer", 42, ""],
  ])("transcript text: %s", (row, answer, expected) => {
    expect(transcriptText(answer), row).toBe(expected);
  });
});

describe("one local utterance", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it("keeps 4,800 samples of pre-roll as whole blocks before speech starts", async () => {
    const u = new Utterance();
    for (let i = 0; i < 20; i++) u.push(block(QUIET, 1_000));
    u.push(block(SPEECH, 1_000));
    for (let i = 0; i < 20; i++) u.push(block(0, 1_000)); // 20,000 silent samples ≥ 19,200
    const pcm = await u.done;
    // Before speech, a fifth quiet block (5,000 > 4,800) pushes the oldest out,
    // so four quiet blocks lead into the speech.
    expect(pcm.length).toBe(4_000 + 1_000 + 20_000);
    expect(pcm[0]).toBe(QUIET);
    expect(pcm[4_000]).toBe(SPEECH);
  });

  it("ends after 19,200 samples of silence, and a speech block resets the count", async () => {
    const u = new Utterance();
    let settled = false;
    void u.done.then(() => (settled = true));
    u.push(block(SPEECH, 1_600));
    for (let i = 0; i < 11; i++) u.push(block(0, 1_600)); // 17,600 silent
    u.push(block(SPEECH, 1_600)); // resets
    for (let i = 0; i < 11; i++) u.push(block(0, 1_600));
    await Promise.resolve();
    expect(settled).toBe(false);
    u.push(block(0, 1_600)); // 19,200 silent: the end
    const pcm = await u.done;
    expect(pcm.length).toBe(1_600 * 25);
    expect(END_SILENCE_SAMPLES).toBe(19_200);
  });

  it("cuts continuous speech at 960,000 samples", async () => {
    const u = new Utterance();
    for (let i = 0; i < 700; i++) u.push(block(SPEECH, 1_600)); // 1,120,000 offered
    const pcm = await u.done;
    expect(pcm.length).toBe(MAX_UTTERANCE_SAMPLES);
  });

  it("answers empty after 20 s without speech, and the 60 s timer ends speech that never pauses", async () => {
    const quiet = new Utterance();
    quiet.push(block(QUIET));
    vi.advanceTimersByTime(19_999);
    let early = false;
    void quiet.done.then(() => (early = true));
    await Promise.resolve();
    expect(early).toBe(false);
    vi.advanceTimersByTime(1);
    expect((await quiet.done).length).toBe(0);

    const talker = new Utterance();
    talker.push(block(SPEECH));
    vi.advanceTimersByTime(60_000);
    expect((await talker.done).length).toBe(683);
    expect(PRE_ROLL_SAMPLES).toBe(4_800);
  });
});

describe("the listening loop", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it("sends nothing for an empty utterance and listens again after 250 ms", async () => {
    const events: string[] = [];
    const results = [new Int16Array(0), block(SPEECH)];
    let open = true;
    const loop = runListeningLoop({
      listen: async () => {
        events.push(`listen@${Date.now()}`);
        const next = results.shift();
        if (!next) {
          open = false;
          return new Int16Array(0);
        }
        return next;
      },
      transcribe: async (pcm) => {
        events.push(`transcribe:${pcm.length}`);
        return "show INFY";
      },
      sendTurn: async (text) => void events.push(`turn:${text}`),
      wanted: () => open,
    });
    await vi.advanceTimersByTimeAsync(RELISTEN_MS - 1);
    expect(events, "before the pause ends").toEqual(["listen@0"]);
    await vi.advanceTimersByTimeAsync(1);
    await loop;
    expect(events).toEqual(["listen@0", "listen@250", "transcribe:683", "turn:show INFY", "listen@250"]);
  });
});
