// How voice hears the user during one opening: live streaming when the core
// offers it, else (or after any live failure) local utterances transcribed on
// this computer. The engine pauses and resumes this around turns, actions and
// confirmations.
import type { Capture, CaptureSink } from "./capture";
import { CaptureError } from "./capture";
import type { Listener, VoiceEngine } from "./engine";
import { LiveStream } from "./live";
import type { LiveAnswer } from "./api/schemas";
import { type LiveNoticeKind, liveNotice, noticeKindOf } from "./texts";
import { runListeningLoop, Utterance } from "./utterance";

export interface ListeningDeps {
  startCapture(sink: CaptureSink): Promise<Capture>;
  liveFrame(sessionId: string, pcm: Int16Array, end: boolean): Promise<LiveAnswer>;
  transcribe(pcm: Int16Array): Promise<string>;
  localSpeech(): boolean;
  onNotice(text: string | null): void;
  onPrivacy(text: string | null): void;
  onLevel(level: number): void;
  onLiveCaption(text: string): void;
}

type Transport = { type: string; gemini_live_available: boolean; reason: string } | null;

export const wantsLive = (t: Transport): boolean => t !== null && (t.type === "gemini_live" || t.gemini_live_available);

export class VoiceListening implements Listener {
  private capture: Capture | null = null;
  private live: LiveStream | null = null;
  private mode: "off" | "live" | "local" = "off";
  private paused = false;
  private looping = false;
  private utterance: Utterance | null = null;
  private closed = false;

  constructor(
    private readonly engine: VoiceEngine,
    private readonly deps: ListeningDeps,
  ) {
    engine.setListener(this);
  }

  get current(): "off" | "live" | "local" {
    return this.mode;
  }

  /** Starts hearing after the session exists: live when offered, else local. */
  async begin(sessionId: string, transport: Transport): Promise<void> {
    if (wantsLive(transport)) {
      await this.startLive(sessionId);
      return;
    }
    if (transport?.reason === "sdk_missing") this.deps.onNotice(liveNotice("sdk_missing", this.deps.localSpeech()));
    await this.startLocal();
  }

  private async ensureCapture(): Promise<boolean> {
    if (this.capture) return true;
    try {
      this.capture = await this.deps.startCapture({
        onBlock: (block) => this.onBlock(block),
        onLevel: (level) => this.deps.onLevel(level),
        onFailure: (text) => this.captureFailed(text),
      });
    } catch (reason) {
      this.captureFailed(reason instanceof CaptureError ? reason.message : "No usable microphone input.");
      return false;
    }
    if (this.closed) {
      this.capture.stop();
      this.capture = null;
      return false;
    }
    return true;
  }

  private onBlock(block: Int16Array): void {
    if (this.mode === "live") this.live?.push(block);
    else if (this.mode === "local") this.utterance?.push(block);
  }

  private captureFailed(text: string): void {
    const wasLive = this.mode === "live";
    this.capture?.stop();
    this.capture = null;
    this.utterance?.cancel();
    if (wasLive) {
      // Live ends as on any other failure; local listening asks for the
      // microphone afresh and shows its own failure if that fails too.
      this.live?.abandon();
      void this.fallBack("connect_failed");
      return;
    }
    this.mode = "off";
    this.engine.setListeningState("idle");
    this.engine.showError(text);
  }

  async startLive(sessionId: string): Promise<void> {
    this.mode = "live";
    this.engine.setListeningState("connecting");
    const stream = new LiveStream({
      send: (pcm, end) => this.deps.liveFrame(sessionId, pcm, end),
      accepting: () => {
        const v = this.engine.getView();
        return !this.paused && !v.turnRunning && (v.state === "listening" || v.state === "transcribing");
      },
      onReady: (note) => {
        this.deps.onPrivacy(note);
        this.engine.setListeningState("listening");
      },
      onPartial: (text) => {
        this.deps.onLiveCaption(text);
        this.engine.setListeningState("transcribing");
      },
      onCommit: (text) => {
        this.deps.onLiveCaption(text);
        this.engine.setListeningState("listening");
        void this.engine.sendTurn(text, true);
      },
      onFallback: (reason) => void this.fallBack(noticeKindOf(reason)),
    });
    this.live = stream;
    if (!(await this.ensureCapture())) {
      stream.abandon();
      if (this.live === stream) this.live = null;
      return;
    }
    await stream.start();
  }

  /** Live ended by failure: the notice, then local listening when it exists. */
  private async fallBack(kind: LiveNoticeKind): Promise<void> {
    this.live = null;
    this.deps.onPrivacy(null);
    this.deps.onLiveCaption("");
    this.deps.onNotice(liveNotice(kind, this.deps.localSpeech()));
    await this.startLocal();
  }

  async startLocal(): Promise<void> {
    if (this.closed) return;
    if (!this.deps.localSpeech()) {
      this.mode = "off";
      this.capture?.stop();
      this.capture = null;
      this.engine.setListeningState("idle");
      return;
    }
    this.mode = "local";
    if (!(await this.ensureCapture())) return;
    this.paused = false;
    void this.loop();
  }

  private async loop(): Promise<void> {
    if (this.looping) return;
    this.looping = true;
    const wanted = () => !this.closed && !this.paused && this.mode === "local" && this.capture !== null;
    try {
      await runListeningLoop({
        listen: () => {
          this.utterance = new Utterance();
          return this.utterance.done;
        },
        transcribe: (pcm) => this.deps.transcribe(pcm),
        sendTurn: (text) => this.engine.sendTurn(text, true),
        wanted,
        onState: (state) => this.engine.setListeningState(state),
      });
    } catch (reason) {
      this.captureFailed(reason instanceof Error && reason.message ? reason.message : String(reason));
    } finally {
      this.looping = false;
      this.utterance = null;
    }
  }

  pause(): void {
    this.paused = true;
    this.utterance?.cancel();
  }

  resume(): void {
    if (this.closed) return;
    this.paused = false;
    if (this.mode === "local") void this.loop();
  }

  /** "Resume microphone": restarts the local loop after an error or a stop. */
  async restartLocal(): Promise<void> {
    this.engine.showError(null);
    await this.startLocal();
  }

  async close(): Promise<void> {
    this.closed = true;
    this.paused = true;
    this.utterance?.cancel();
    const live = this.live;
    this.live = null;
    this.mode = "off";
    await live?.stop();
    this.capture?.stop();
    this.capture = null;
  }
}
