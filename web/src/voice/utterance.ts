// One local utterance, decided on this side: speech starts with the first
// loud block, ends after 1.2 s of silence, and timers bound the wait. The
// listening loop around it transcribes each utterance on this computer and
// hands non-empty text to the turn runner.
import { concatPcm, isSpeech, pcmToBase64 } from "./audio";

export const PRE_ROLL_SAMPLES = 4_800;
export const END_SILENCE_SAMPLES = 19_200;
export const MAX_UTTERANCE_SAMPLES = 960_000;
export const NO_SPEECH_MS = 20_000;
export const MAX_UTTERANCE_MS = 60_000;
export const RELISTEN_MS = 250;
export const MAX_TRANSCRIPT_CHARS = 2_000;

/**
 * Collects 16 kHz blocks into one utterance. `done` settles once: with the
 * samples (at most 960,000) when the utterance ended, with an empty array when
 * nobody spoke for 20 s. Blocks after the end are ignored.
 */
export class Utterance {
  readonly done: Promise<Int16Array>;
  private blocks: Int16Array[] = [];
  private collected = 0;
  private speaking = false;
  private silence = 0;
  private finished = false;
  private settle!: (pcm: Int16Array) => void;
  private readonly noSpeechTimer: ReturnType<typeof setTimeout>;
  private readonly capTimer: ReturnType<typeof setTimeout>;

  constructor() {
    this.done = new Promise((resolve) => (this.settle = resolve));
    this.noSpeechTimer = setTimeout(() => this.finish(false), NO_SPEECH_MS);
    this.capTimer = setTimeout(() => this.finish(true), MAX_UTTERANCE_MS);
  }

  get started(): boolean {
    return this.speaking;
  }

  push(block: Int16Array): void {
    if (this.finished || block.length === 0) return;
    const speech = isSpeech(block);
    if (speech && !this.speaking) {
      this.speaking = true;
      clearTimeout(this.noSpeechTimer);
    }
    this.blocks.push(block);
    this.collected += block.length;
    if (!this.speaking) {
      // Before speech only the last 0.3 s matter, kept as whole blocks.
      while (this.collected > PRE_ROLL_SAMPLES && this.blocks.length > 1) {
        this.collected -= this.blocks.shift()!.length;
      }
    } else {
      this.silence = speech ? 0 : this.silence + block.length;
    }
    if (this.collected >= MAX_UTTERANCE_SAMPLES) this.finish(true);
    else if (this.speaking && this.silence >= END_SILENCE_SAMPLES) this.finish(true);
  }

  /** Ends the utterance now without a result (closing, pausing). */
  cancel(): void {
    this.finish(false);
  }

  private finish(keep: boolean): void {
    if (this.finished) return;
    this.finished = true;
    clearTimeout(this.noSpeechTimer);
    clearTimeout(this.capTimer);
    // A timer that fires before speech started ends with nothing to send.
    const pcm = keep && this.speaking ? concatPcm(this.blocks, MAX_UTTERANCE_SAMPLES) : new Int16Array(0);
    this.blocks = [];
    this.settle(pcm);
  }
}

/** The host's transcription arguments for one utterance. */
export function transcribeArgs(pcm: Int16Array, hints: string[], requestId: number) {
  return { pcm: pcmToBase64(pcm), contextualStrings: hints, requestId };
}

/** The text a transcription answered: trimmed, at most 2,000 characters. */
export function transcriptText(answer: unknown): string {
  const raw =
    typeof answer === "string"
      ? answer
      : answer && typeof answer === "object" && typeof (answer as { text?: unknown }).text === "string"
        ? (answer as { text: string }).text
        : "";
  return raw.trim().slice(0, MAX_TRANSCRIPT_CHARS);
}

export interface ListeningDeps {
  /** Starts one utterance; resolves with its samples (empty: nobody spoke). */
  listen(): Promise<Int16Array>;
  transcribe(pcm: Int16Array): Promise<string>;
  /** Sends the text as a turn; the loop waits for the turn to finish. */
  sendTurn(text: string): Promise<void>;
  /** Whether the loop may go on (voice open, local wanted, nothing standing). */
  wanted(): boolean;
  onState?(state: "listening" | "transcribing"): void;
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Listen, transcribe, send; an empty result waits 250 ms and listens again.
 * Returns when `wanted` turns false; a capture or transcription failure
 * rejects (the caller shows it and stops).
 */
export async function runListeningLoop(deps: ListeningDeps): Promise<void> {
  while (deps.wanted()) {
    deps.onState?.("listening");
    const pcm = await deps.listen();
    if (!deps.wanted()) return;
    let text = "";
    if (pcm.length > 0) {
      deps.onState?.("transcribing");
      text = await deps.transcribe(pcm);
      if (!deps.wanted()) return;
    }
    if (text === "") {
      await pause(RELISTEN_MS);
      continue;
    }
    await deps.sendTurn(text);
  }
}
