// Live listening: 16 kHz audio streamed to the core's live transcription in
// frames sent strictly one after another. The stream opens with an empty
// frame that must be answered before any audio leaves, so the privacy note
// is up before the first sample is sent. Any failure ends the stream and
// hands over to local listening.
import type { LiveAnswer } from "./api/schemas";

export const MIN_FRAME_SAMPLES = 1_600;
export const PARTIAL_COMMIT_MS = 1_200;
export const DEFAULT_PRIVACY_NOTE =
  "Microphone audio is sent to Google while voice mode is open. Closing the panel stops the stream.";
export const FALLBACK_REASONS = ["sdk_missing", "missing_key", "connect_failed", "session_limit", "invalid_session", "closed"];

export interface LiveDeps {
  /** Sends one frame (empty pcm opens the stream); rejects when the call fails. */
  send(pcm: Int16Array, end: boolean): Promise<LiveAnswer>;
  /** Whether audio is wanted now (listening or transcribing, no turn in flight). */
  accepting(): boolean;
  onReady(privacy: string): void;
  onPartial(text: string): void;
  onCommit(text: string): void;
  /** The stream ended by failure; `reason` is the core's reason when it gave one. */
  onFallback(reason: string): void;
}

export class LiveStream {
  private queue: Int16Array[] = [];
  private queued = 0;
  private sending: Promise<void> | null = null;
  private ready = false;
  private ended = false;
  private lastCommit: string | null = null;
  private partial = "";
  private partialTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: LiveDeps) {}

  get open(): boolean {
    return this.ready && !this.ended;
  }

  /** Opens the stream with the empty first frame. */
  async start(): Promise<void> {
    const answer = await this.sendFrame(new Int16Array(0));
    if (!answer) return;
    this.ready = true;
    this.deps.onReady(answer.transport?.privacy || answer.privacy || DEFAULT_PRIVACY_NOTE);
    this.handleEvents(answer);
  }

  /** One frame out; answers null when the stream ended or failed meanwhile. */
  private async sendFrame(pcm: Int16Array): Promise<LiveAnswer | null> {
    let answer: LiveAnswer;
    try {
      answer = await this.deps.send(pcm, false);
    } catch {
      this.fail("");
      return null;
    }
    if (this.ended) return null;
    if (!answer.ok) {
      this.fail(answer.reason);
      return null;
    }
    return answer;
  }

  /** Queues one block; sends a frame once 1,600 samples wait and no frame is out. */
  push(block: Int16Array): void {
    if (!this.open || !this.deps.accepting()) return;
    this.queue.push(block);
    this.queued += block.length;
    if (!this.sending && this.queued >= MIN_FRAME_SAMPLES) this.sending = this.pump();
  }

  /** Sends what is queued in a last frame with end true, after any frame still out. */
  async stop(): Promise<void> {
    if (this.ended) return;
    this.clearPartial();
    const wasOpen = this.ready;
    this.ready = false;
    if (this.sending) await this.sending;
    this.ended = true;
    if (!wasOpen) return;
    const rest = this.take();
    await this.deps.send(rest, true).catch(() => undefined);
  }

  /** Ends the stream without a last frame (the session is going away). */
  abandon(): void {
    this.ended = true;
    this.ready = false;
    this.clearPartial();
    this.queue = [];
    this.queued = 0;
  }

  private take(): Int16Array {
    const out = new Int16Array(this.queued);
    let at = 0;
    for (const block of this.queue) {
      out.set(block, at);
      at += block.length;
    }
    this.queue = [];
    this.queued = 0;
    return out;
  }

  private async pump(): Promise<void> {
    while (this.open && this.queued >= MIN_FRAME_SAMPLES) {
      const answer = await this.sendFrame(this.take());
      if (!answer) break;
      this.handleEvents(answer);
    }
    this.sending = null;
  }

  private handleEvents(answer: LiveAnswer): void {
    for (const event of answer.events) {
      if (this.ended) return;
      if (event.type === "partial") {
        this.partial = event.text;
        this.deps.onPartial(event.text);
        this.clearPartial(false);
        this.partialTimer = setTimeout(() => {
          this.partialTimer = null;
          this.commit(this.partial);
        }, PARTIAL_COMMIT_MS);
      } else if (event.type === "committed") {
        this.clearPartial();
        this.commit(event.text);
      } else if (event.type === "error") {
        this.fail(event.code);
        return;
      }
    }
  }

  private commit(raw: string): void {
    const text = raw.trim();
    if (text === "" || text === this.lastCommit) return;
    this.lastCommit = text;
    this.deps.onCommit(text);
  }

  private clearPartial(forget = true): void {
    if (this.partialTimer) clearTimeout(this.partialTimer);
    this.partialTimer = null;
    if (forget) this.partial = "";
  }

  private fail(reason: string): void {
    if (this.ended) return;
    this.abandon();
    this.deps.onFallback(reason);
  }
}
