// Microphone capture: the adapter between the page's audio interfaces
// (getUserMedia, AudioContext, the "pcm-mono" worklet) and the pure code. It
// hands on 16 kHz blocks and the level; every failure is one of the texts
// below, never an exception text.
import { LevelGate, resampleBlock } from "./audio";

export const MIC_DENIED_TEXT = "Microphone access is off. Typed voice still works.";
export const NO_INPUT_TEXT = "No usable microphone input.";
export const DISCONNECTED_TEXT = "The microphone disconnected. Choose an available input and try again.";
export const CANCELLED_TEXT = "Voice capture was cancelled.";
export const WORKLET_URL = "/pcm-worklet.js";

export class CaptureError extends Error {}

export interface CaptureSink {
  onBlock(block: Int16Array): void;
  onLevel(level: number): void;
  /** Capture ended by failure (never called after stop()). */
  onFailure(text: string): void;
}

export interface Capture {
  stop(): void;
}

/** The page's audio interfaces, replaceable in tests. */
export interface AudioPlatform {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  createContext(): AudioContext;
}

export const browserAudio: AudioPlatform = {
  getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c),
  createContext: () => new AudioContext(),
};

const refusedPermission = (reason: unknown) =>
  reason instanceof DOMException && (reason.name === "NotAllowedError" || reason.name === "SecurityError");

async function openStream(platform: AudioPlatform, deviceId: string | null): Promise<{ stream: MediaStream; chosen: boolean }> {
  if (deviceId) {
    try {
      return { stream: await platform.getUserMedia({ audio: { deviceId: { exact: deviceId } } }), chosen: true };
    } catch (reason) {
      if (refusedPermission(reason)) throw new CaptureError(MIC_DENIED_TEXT);
    }
  }
  try {
    return { stream: await platform.getUserMedia({ audio: true }), chosen: false };
  } catch (reason) {
    throw new CaptureError(refusedPermission(reason) ? MIC_DENIED_TEXT : NO_INPUT_TEXT);
  }
}

/**
 * Starts capture on the chosen microphone, else the default one. Rejects with
 * a CaptureError holding the text to show. When a chosen device's track ends,
 * capture moves to the default device; when the default one ends, it fails.
 */
export async function startCapture(sink: CaptureSink, deviceId: string | null, platform: AudioPlatform = browserAudio): Promise<Capture> {
  let stopped = false;
  let current: { stream: MediaStream; context: AudioContext } | null = null;

  const teardown = () => {
    if (!current) return;
    for (const track of current.stream.getTracks()) track.stop();
    current.context.close().catch(() => {});
    current = null;
  };

  const open = async (wanted: string | null): Promise<void> => {
    const { stream, chosen } = await openStream(platform, wanted);
    let context: AudioContext;
    try {
      context = platform.createContext();
    } catch {
      for (const track of stream.getTracks()) track.stop();
      throw new CaptureError(NO_INPUT_TEXT);
    }
    current = { stream, context };
    const channels = stream.getAudioTracks()[0]?.getSettings().channelCount ?? 1;
    if (context.sampleRate < 8_000 || context.sampleRate > 192_000 || channels < 1 || channels > 8) {
      teardown();
      throw new CaptureError(NO_INPUT_TEXT);
    }
    try {
      await context.audioWorklet.addModule(WORKLET_URL);
    } catch {
      teardown();
      throw new CaptureError(NO_INPUT_TEXT);
    }
    if (stopped) {
      teardown();
      throw new CaptureError(CANCELLED_TEXT);
    }
    const source = context.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(context, "pcm-mono");
    const muted = context.createGain();
    muted.gain.value = 0;
    source.connect(node).connect(muted).connect(context.destination);
    const level = new LevelGate((l) => sink.onLevel(l));
    const rate = context.sampleRate;
    node.port.onmessage = (event: MessageEvent<Float32Array>) => {
      if (stopped) return;
      level.offer(event.data);
      sink.onBlock(resampleBlock(event.data, rate));
    };
    const track = stream.getAudioTracks()[0];
    track?.addEventListener("ended", () => {
      if (stopped) return;
      teardown();
      if (!chosen) {
        sink.onFailure(DISCONNECTED_TEXT);
        return;
      }
      open(null).catch(() => sink.onFailure(DISCONNECTED_TEXT));
    });
  };

  await open(deviceId);
  return {
    stop: () => {
      stopped = true;
      teardown();
    },
  };
}
