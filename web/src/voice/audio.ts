// Pure audio arithmetic for voice: resampling microphone blocks to 16 kHz
// signed 16-bit samples, the level meter, speech detection, and packing an
// utterance for the host. Nothing here touches a device; the capture adapter
// feeds it float blocks.

export const TARGET_RATE = 16_000;
export const LEVEL_INTERVAL_MS = 80;
/** A block whose RMS (as fractions of 32,768) reaches this is speech. */
export const SPEECH_RMS = 0.008;
/** Bytes turned into characters at a time while building the base64 text. */
export const BASE64_SLICE_BYTES = 32_768;
export const CONTEXTUAL_STRING_CHARS = 120;
export const CONTEXTUAL_STRING_COUNT = 80;

/**
 * Resamples one block on its own (no state carried between blocks, no filter)
 * by linear interpolation: round(length × 16000 / rate) samples, each clamped
 * to −1..1, times 32,767, truncated toward zero.
 */
export function resampleBlock(block: Float32Array, rate: number): Int16Array {
  const length = Math.round((block.length * TARGET_RATE) / rate);
  const out = new Int16Array(length);
  if (block.length === 0) return out;
  const step = rate / TARGET_RATE;
  const last = block.length - 1;
  for (let i = 0; i < length; i++) {
    const position = i * step;
    const low = Math.min(Math.floor(position), last);
    const high = Math.min(low + 1, last);
    const fraction = position - low;
    const value = block[low]! + (block[high]! - block[low]!) * fraction;
    const clamped = Math.max(-1, Math.min(1, value));
    out[i] = Math.trunc(clamped * 32_767);
  }
  return out;
}

/** Root mean square of float samples. */
export function rmsOf(samples: ArrayLike<number>): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i]! * samples[i]!;
  return Math.sqrt(sum / samples.length);
}

/** Root mean square of 16-bit samples read as fractions of 32,768. */
export function pcmRms(samples: Int16Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = samples[i]! / 32_768;
    sum += v * v;
  }
  return Math.sqrt(sum / samples.length);
}

export const isSpeech = (samples: Int16Array): boolean => pcmRms(samples) >= SPEECH_RMS;

/**
 * The microphone level, min(1, 4 × RMS of the block), passed on at most once
 * per 80 ms; blocks in between are measured by nobody.
 */
export class LevelGate {
  private last: number | null = null;
  constructor(
    private readonly report: (level: number) => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  offer(block: Float32Array): void {
    const t = this.now();
    if (this.last !== null && t - this.last < LEVEL_INTERVAL_MS) return;
    this.last = t;
    this.report(Math.min(1, 4 * rmsOf(block)));
  }
}

/** Little-endian bytes of 16-bit samples, base64-encoded. */
export function pcmToBase64(samples: Int16Array): string {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i++) view.setInt16(i * 2, samples[i]!, true);
  // String.fromCharCode takes its bytes as arguments: slices keep the count
  // far below any engine's argument limit for a minute of audio.
  let binary = "";
  for (let at = 0; at < bytes.length; at += BASE64_SLICE_BYTES) {
    binary += String.fromCharCode(...bytes.subarray(at, at + BASE64_SLICE_BYTES));
  }
  return btoa(binary);
}

/** Joins blocks of samples into one array. */
export function concatPcm(blocks: readonly Int16Array[], limit = Infinity): Int16Array {
  const total = Math.min(limit, blocks.reduce((n, b) => n + b.length, 0));
  const out = new Int16Array(total);
  let at = 0;
  for (const block of blocks) {
    if (at >= total) break;
    const part = block.subarray(0, total - at);
    out.set(part, at);
    at += part.length;
  }
  return out;
}

/**
 * Hints for the local recogniser: the distinct symbols and names of the
 * cached holdings, each cut to 120 characters, at most 80 of them.
 */
export function contextualStrings(holdings: ReadonlyArray<{ symbol?: string | null; name?: string | null }>): string[] {
  const seen = new Set<string>();
  for (const h of holdings) {
    for (const text of [h.symbol, h.name]) {
      const cut = (text ?? "").trim().slice(0, CONTEXTUAL_STRING_CHARS);
      if (cut === "" || seen.has(cut)) continue;
      seen.add(cut);
      if (seen.size === CONTEXTUAL_STRING_COUNT) return [...seen];
    }
  }
  return [...seen];
}
