import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  type AudioPlatform,
  CaptureError,
  DISCONNECTED_TEXT,
  MIC_DENIED_TEXT,
  NO_INPUT_TEXT,
  startCapture,
  WORKLET_URL,
} from "../../src/voice/capture";

// ---- a fake microphone and audio context ----

class FakeTrack extends EventTarget {
  stopped = false;
  constructor(readonly channels: number) {
    super();
  }
  getSettings() {
    return { channelCount: this.channels };
  }
  stop() {
    this.stopped = true;
  }
  end() {
    this.dispatchEvent(new Event("ended"));
  }
}

let lastNode: { port: { onmessage: ((e: MessageEvent) => void) | null } } | null = null;

class FakeNode {
  port = { onmessage: null as ((e: MessageEvent) => void) | null };
  connect(next: unknown) {
    return next;
  }
}

class FakeWorkletNode extends FakeNode {
  constructor() {
    super();
    lastNode = this;
  }
}

function platform(options: { deny?: Record<string, string>; rate?: number; channels?: number; worklet?: boolean } = {}) {
  const asked: string[] = [];
  const tracks: FakeTrack[] = [];
  const contexts: Array<{ closed: boolean; modules: string[] }> = [];
  const p: AudioPlatform = {
    getUserMedia: async (c) => {
      const audio = c.audio as true | { deviceId: { exact: string } };
      const which = audio === true ? "default" : audio.deviceId.exact;
      asked.push(which);
      const refusal = options.deny?.[which];
      if (refusal) throw new DOMException("refused", refusal);
      const track = new FakeTrack(options.channels ?? 1);
      tracks.push(track);
      return { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
    },
    createContext: () => {
      const record = { closed: false, modules: [] as string[] };
      contexts.push(record);
      return {
        sampleRate: options.rate ?? 48_000,
        audioWorklet: {
          addModule: async (url: string) => {
            if (options.worklet === false) throw new Error("blocked");
            record.modules.push(url);
          },
        },
        createMediaStreamSource: () => new FakeNode(),
        createGain: () => Object.assign(new FakeNode(), { gain: { value: 1 } }),
        destination: {},
        close: async () => void (record.closed = true),
      } as unknown as AudioContext;
    },
  };
  return { p, asked, tracks, contexts };
}

const sink = () => {
  const got = { blocks: [] as number[], levels: [] as number[], failures: [] as string[] };
  return {
    got,
    sink: {
      onBlock: (b: Int16Array) => got.blocks.push(b.length),
      onLevel: (l: number) => got.levels.push(l),
      onFailure: (t: string) => got.failures.push(t),
    },
  };
};

beforeEach(() => vi.stubGlobal("AudioWorkletNode", FakeWorkletNode));
afterEach(() => {
  vi.unstubAllGlobals();
  lastNode = null;
});

describe("starting capture", () => {
  const rows: Array<[string, Parameters<typeof platform>[0], string | null, string | null, string[]]> = [
    ["the chosen device", {}, "usb", null, ["usb"]],
    ["a missing chosen device falls back to the default", { deny: { usb: "NotFoundError" } }, "usb", null, ["usb", "default"]],
    ["a refused permission on the chosen device ends capture", { deny: { usb: "NotAllowedError" } }, "usb", MIC_DENIED_TEXT, ["usb"]],
    ["a refused permission on the default device", { deny: { default: "SecurityError" } }, null, MIC_DENIED_TEXT, ["default"]],
    ["no device at all", { deny: { default: "NotFoundError" } }, null, NO_INPUT_TEXT, ["default"]],
    ["a rate below 8 kHz", { rate: 7_999 }, null, NO_INPUT_TEXT, ["default"]],
    ["a rate above 192 kHz", { rate: 192_001 }, null, NO_INPUT_TEXT, ["default"]],
    ["nine channels", { channels: 9 }, null, NO_INPUT_TEXT, ["default"]],
    ["a worklet that will not load", { worklet: false }, null, NO_INPUT_TEXT, ["default"]],
  ];
  it.each(rows)("%s", async (row, options, device, failure, asked) => {
    const f = platform(options);
    const s = sink();
    const started = startCapture(s.sink, device, f.p);
    if (failure) {
      await expect(started, row).rejects.toEqual(new CaptureError(failure));
      expect(f.tracks.every((t) => t.stopped), `${row}: tracks stopped`).toBe(true);
      expect(f.contexts.every((c) => c.closed), `${row}: context closed`).toBe(true);
    } else {
      await started;
      expect(f.contexts[0]?.modules, row).toEqual([WORKLET_URL]);
    }
    expect(f.asked, row).toEqual(asked);
  });
});

describe("running capture", () => {
  it("hands on 16 kHz blocks, moves from an ended chosen device to the default, and fails when the default ends", async () => {
    const f = platform();
    const s = sink();
    const capture = await startCapture(s.sink, "usb", f.p);
    lastNode!.port.onmessage!(new MessageEvent("message", { data: new Float32Array(2_048).fill(0.1) }));
    expect(s.got.blocks).toEqual([683]);
    expect(s.got.levels[0]).toBeCloseTo(0.4, 5);

    f.tracks[0]!.end();
    const first = lastNode;
    await vi.waitFor(() => expect(lastNode).not.toBe(first));
    expect(f.asked).toEqual(["usb", "default"]);
    expect(f.contexts[0]!.closed).toBe(true);
    expect(s.got.failures).toEqual([]);

    f.tracks[1]!.end();
    expect(s.got.failures).toEqual([DISCONNECTED_TEXT]);
    capture.stop();
  });

  it("stops every track and closes the context when cancelled, and hands on nothing after", async () => {
    const f = platform();
    const s = sink();
    const capture = await startCapture(s.sink, null, f.p);
    const node = lastNode!;
    capture.stop();
    node.port.onmessage!(new MessageEvent("message", { data: new Float32Array(2_048) }));
    f.tracks[0]!.end();
    expect(f.tracks[0]!.stopped).toBe(true);
    expect(f.contexts[0]!.closed).toBe(true);
    expect(s.got).toEqual({ blocks: [], levels: [], failures: [] });
  });
});
