import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { describe, expect, it } from "vitest";

interface Processor {
  process(inputs: Float32Array[][]): boolean;
  port: { postMessage(data: Float32Array): void };
}

// Loads public/pcm-worklet.js with stand-ins for the audio worklet globals and
// answers a fresh "pcm-mono" processor with the blocks it posts.
function loadWorklet() {
  const registered = new Map<string, new () => Processor>();
  const posted: Float32Array[] = [];
  class AudioWorkletProcessor {
    port = { postMessage: (data: Float32Array) => posted.push(data) };
  }
  const source = fs.readFileSync(path.resolve(__dirname, "../public/pcm-worklet.js"), "utf8");
  vm.runInNewContext(source, {
    AudioWorkletProcessor,
    Float32Array,
    registerProcessor: (name: string, ctor: new () => Processor) => registered.set(name, ctor),
  });
  const Ctor = registered.get("pcm-mono");
  if (!Ctor) throw new Error("pcm-mono was not registered");
  return { processor: new Ctor(), posted };
}

const quantum = (f: (i: number) => number) => Float32Array.from({ length: 128 }, (_, i) => f(i));

describe("pcm-mono worklet", () => {
  it("posts the mean of the channels in blocks of 2048, only when full", () => {
    const { processor, posted } = loadWorklet();
    for (let q = 0; q < 15; q++) {
      expect(processor.process([[quantum((i) => (q * 128 + i) / 4096), quantum(() => 0.5)]])).toBe(true);
    }
    expect(posted).toHaveLength(0); // 1920 samples: not a block yet
    processor.process([[quantum((i) => (15 * 128 + i) / 4096), quantum(() => 0.5)]]);
    expect(posted).toHaveLength(1);
    const block = posted[0]!;
    expect(block).toHaveLength(2048);
    for (const n of [0, 1, 1000, 2047]) expect(block[n]).toBeCloseTo((n / 4096 + 0.5) / 2, 6);
    processor.process([[quantum(() => 1), quantum(() => -1)]]);
    expect(posted).toHaveLength(1);
  });

  it("keeps its samples across calls and starts a fresh block each time", () => {
    const { processor, posted } = loadWorklet();
    for (let q = 0; q < 32; q++) processor.process([[quantum(() => q)]]);
    expect(posted).toHaveLength(2);
    expect(posted[0]![0]).toBe(0);
    expect(posted[0]![2047]).toBe(15);
    expect(posted[1]![0]).toBe(16);
    expect(posted[0]).not.toBe(posted[1]);
  });

  it("does nothing without input and keeps running", () => {
    const { processor, posted } = loadWorklet();
    expect(processor.process([])).toBe(true);
    expect(processor.process([[]])).toBe(true);
    expect(posted).toHaveLength(0);
  });
});
