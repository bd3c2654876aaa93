// The voice session of one opening of the overlay: turns (typed or spoken),
// the client actions they carry, confirmation, stop and close, and the
// speaking pulse. Listening itself (local or live) is driven from outside
// through the Listener port; the engine pauses and resumes it around turns
// and actions. All I/O goes through EngineDeps, so tests script the core and
// the host and drive time with fake timers.
import { BridgeError, type OperationAnswer, type OperationCall } from "../shell/bridge";
import {
  CANCELLED_SUMMARY,
  type ClientAction,
  precheck,
  type Receipt,
  receiptOf,
  verdictOf,
} from "./actions";
import type { Applied } from "./apply";
import type { VoiceSnapshot } from "./context";
import { sessionAnswerSchema, type TurnAnswer, turnAnswerSchema } from "./api/schemas";

export type VoiceState =
  | "idle" | "connecting" | "listening" | "transcribing" | "thinking" | "speaking" | "awaitingConfirmation" | "error";

export const MAX_TURN_CHARS = 2_000;
export const TURN_TIMEOUT_MS = 30_000;
export const MAX_SPOKEN_CHARS = 4_000;
export const KEPT_CAPTIONS = 40;
export const KEPT_RECEIPTS = 40;

export const TIMEOUT_TEXT = "That took too long. You can keep waiting or stop.";
export const STOPPED_TEXT = "Stopped. Your text is kept here.";
export const OTHER_TURN_TEXT = "The voice response belongs to another turn. No action was applied.";
export const TURN_UNFINISHED_TEXT = "The voice turn could not finish. Your text is kept here to retry.";
export const UNVERIFIED_TEXT = "The voice response could not be verified. No action was applied.";
export const RELAY_FAILED_TEXT = "The voice request could not be completed. Your text is kept here to retry.";
export const VOICE_FAILED_TEXT = "Voice could not complete. Try again or type in Chat.";
export const BUSY_TEXT = "The core is busy. Ask again in a moment.";
export const STATUS_TEXTS: Readonly<Record<number, string>> = {
  404: "Voice mode is turned off.",
  403: "This voice session expired. Close and reopen the panel.",
  409: "That turn was already handled. Ask again.",
  429: "The voice session reached its usage ceiling. Try again later, or type in Chat.",
};
export const RECEIPT_FAILED_TEXT = "The action result could not be recorded. It will not be repeated automatically.";
export const CANCEL_RECEIPT_FAILED_TEXT = "The cancellation receipt could not be recorded.";
export const SESSION_ENDED_TEXT = "The voice session ended.";

/** An answer that does not have the expected shape. */
class UnverifiedAnswer extends Error {}

/** The sentence a failed voice call shows. */
export function voiceErrorText(reason: unknown): string {
  if (reason instanceof UnverifiedAnswer) return UNVERIFIED_TEXT;
  if (reason instanceof BridgeError) {
    if (reason.status !== null && STATUS_TEXTS[reason.status]) return STATUS_TEXTS[reason.status]!;
    if (reason.busy) return BUSY_TEXT;
    return RELAY_FAILED_TEXT;
  }
  if (reason instanceof Error && reason.message.startsWith("Core sent unreadable")) return UNVERIFIED_TEXT;
  return VOICE_FAILED_TEXT;
}

/**
 * The sentence for an action whose apply step failed. The statuses voice
 * maps for its own calls say nothing about the portfolio's or research's
 * reads, so any refusal of the relay reads as one.
 */
export function actionFailureText(reason: unknown): string {
  if (reason instanceof BridgeError) return reason.busy ? BUSY_TEXT : RELAY_FAILED_TEXT;
  return VOICE_FAILED_TEXT;
}

/**
 * What a failed session opening shows, when the failure says more than that
 * the core is not up yet: a refusal with a status, a busy core, a bad answer.
 * Null for anything else, which reads as the core still starting.
 */
export function sessionFailureText(reason: unknown): string | null {
  if (reason instanceof UnverifiedAnswer) return UNVERIFIED_TEXT;
  if (reason instanceof BridgeError && (reason.status !== null || reason.busy)) return voiceErrorText(reason);
  return null;
}

export interface Caption {
  who: "user" | "assistant";
  text: string;
}

export interface EngineDeps {
  call(operation: string, call: OperationCall): Promise<OperationAnswer>;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** The snapshot; `fresh` re-reads the open dossier and rejects with the sentence to show. */
  snapshot(fresh: boolean): Promise<VoiceSnapshot>;
  apply(action: ClientAction): Promise<Applied>;
  connected(): boolean;
  localSpeech(): boolean;
  readAloud(): boolean;
  locale(): string;
  newTurnId(): string;
  newRequestId(): number;
  now(): Date;
}

/** Local or live listening, paused around turns and actions. */
export interface Listener {
  pause(): void;
  resume(): void;
}

export interface VoiceView {
  state: VoiceState;
  draft: string;
  captions: Caption[];
  receipts: string[];
  error: string | null;
  notice: string | null;
  timedOut: boolean;
  confirmation: ClientAction | null;
  answer: TurnAnswer | null;
  handled: string[];
  turnRunning: boolean;
  applying: boolean;
  pulse: number;
  sessionId: string | null;
}

const INITIAL_VIEW: VoiceView = {
  state: "idle",
  draft: "",
  captions: [],
  receipts: [],
  error: null,
  notice: null,
  timedOut: false,
  confirmation: null,
  answer: null,
  handled: [],
  turnRunning: false,
  applying: false,
  pulse: 0,
  sessionId: null,
};

interface RunningTurn {
  number: number;
  requestId: number | null;
  turnId: string | null;
  spoken: boolean;
  timer: ReturnType<typeof setTimeout>;
}

export class VoiceEngine {
  private view: VoiceView;
  private readonly listeners = new Set<() => void>();
  private turnNumber = 0;
  private turn: RunningTurn | null = null;
  private readonly handled = new Set<string>();
  private session: Promise<string> | null = null;
  private speakRequest: number | null = null;
  private closed = false;
  private listener: Listener | null = null;
  /** The state listening returns to after a turn. */
  private restState: VoiceState = "idle";

  constructor(
    private readonly deps: EngineDeps,
    draft = "",
  ) {
    this.view = { ...INITIAL_VIEW, draft };
  }

  // ---- the observable view ----

  getView = (): VoiceView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(patch: Partial<VoiceView>): void {
    const next = { ...this.view, ...patch };
    if (next.state !== "speaking") next.pulse = 0;
    this.view = next;
    for (const listener of [...this.listeners]) listener();
  }

  setListener(listener: Listener | null): void {
    this.listener = listener;
  }

  /** The state listening reports (listening, transcribing, connecting, idle). */
  setListeningState(state: VoiceState): void {
    this.restState = state;
    if (!this.turn && !this.view.applying && !this.view.confirmation && this.view.state !== "speaking") {
      this.update({ state });
    }
  }

  setDraft(draft: string): void {
    this.update({ draft: draft.slice(0, MAX_TURN_CHARS) });
  }

  showError(text: string | null): void {
    this.update({ error: text });
  }

  private addCaption(caption: Caption): void {
    this.update({ captions: [...this.view.captions, caption].slice(-KEPT_CAPTIONS) });
  }

  // ---- the session ----

  /** Creates the voice session once per opening; later callers share it. */
  ensureSession(): Promise<string> {
    if (!this.session) {
      const creating = this.createSession();
      this.session = creating;
      creating.catch(() => {
        if (this.session === creating) this.session = null;
      });
    }
    return this.session;
  }

  /** The session answer's transport, for choosing live or local. */
  transport: { type: string; gemini_live_available: boolean; reason: string; privacy: string } | null = null;

  private async createSession(): Promise<string> {
    const answer = await this.deps.call("voice.sessionCreate", { body: {} });
    const parsed = sessionAnswerSchema.safeParse(answer.data);
    if (answer.status >= 400) throw new BridgeError("http", "voice.sessionCreate", answer.status);
    if (!parsed.success) throw new UnverifiedAnswer();
    const id = parsed.data.session_id;
    if (this.closed) {
      // The overlay closed while the session was being made: end it at once.
      this.deps.call("voice.sessionEnd", { body: { session_id: id } }).catch(() => {});
      throw new BridgeError("cancelled", SESSION_ENDED_TEXT);
    }
    this.transport = parsed.data.transport ?? null;
    this.update({ sessionId: id });
    return id;
  }

  private async post(operation: string, body: unknown, requestId?: number): Promise<unknown> {
    const answer = await this.deps.call(operation, { body, ...(requestId === undefined ? {} : { requestId }) });
    if (answer.status >= 400) throw new BridgeError("http", operation, answer.status);
    return answer.data;
  }

  // ---- turns ----

  /**
   * Sends a turn: `text`, else the draft. Does nothing when offline, empty,
   * too long, or while another turn runs. Resolves when the turn and its
   * actions are done (or the turn was superseded).
   */
  async sendTurn(text?: string, spoken = false): Promise<void> {
    const question = (text ?? this.view.draft).trim();
    if (this.closed || !this.deps.connected() || question === "" || question.length > MAX_TURN_CHARS || this.turn) return;
    if (spoken) this.update({ draft: question });
    const number = ++this.turnNumber;
    this.listener?.pause();
    const turn: RunningTurn = {
      number,
      requestId: null,
      turnId: null,
      spoken,
      timer: setTimeout(() => this.timeOut(number), TURN_TIMEOUT_MS),
    };
    this.turn = turn;
    this.addCaption({ who: "user", text: question });
    this.update({ state: "thinking", turnRunning: true, error: null, notice: null, timedOut: false });
    const current = () => this.turn === turn && !this.closed;
    try {
      const sessionId = await this.ensureSession();
      if (!current()) return;
      const snapshot = await this.deps.snapshot(false);
      if (!current()) return;
      await this.post("voice.context", { snapshot });
      if (!current()) return;
      turn.turnId = this.deps.newTurnId();
      turn.requestId = this.deps.newRequestId();
      const data = await this.post(
        "voice.turn",
        {
          session_id: sessionId,
          turn_id: turn.turnId,
          transcript: question,
          context_revision: snapshot.context_revision,
          client_context: snapshot,
          locale: this.deps.locale() || "en-IN",
        },
        turn.requestId,
      );
      if (!current()) return;
      const parsed = turnAnswerSchema.safeParse(data);
      if (!parsed.success) throw new UnverifiedAnswer();
      const answer = parsed.data;
      if (answer.turn_id !== turn.turnId) {
        this.update({ error: OTHER_TURN_TEXT });
        return;
      }
      if (!answer.ok) {
        this.update({ error: TURN_UNFINISHED_TEXT });
        return;
      }
      clearTimeout(turn.timer);
      this.addCaption({ who: "assistant", text: answer.display_text });
      this.update({ answer, draft: "" });
      if (this.deps.localSpeech() && answer.speech_text !== "" && (this.deps.readAloud() || turn.spoken)) {
        await this.speak(answer.speech_text);
        if (!current()) return;
      }
      for (const action of answer.client_actions) {
        if (!current() || this.view.confirmation) break;
        await this.handleAction(action, { fromTurn: true });
      }
    } catch (reason) {
      if (!current()) return;
      if (reason instanceof BridgeError && reason.kind === "cancelled") return;
      this.update({ error: voiceErrorText(reason) });
    } finally {
      clearTimeout(turn.timer);
      if (this.turn === turn) {
        this.turn = null;
        this.settle();
      }
    }
  }

  private async speak(text: string): Promise<void> {
    const requestId = this.deps.newRequestId();
    this.speakRequest = requestId;
    this.update({ state: "speaking" });
    try {
      await this.deps.invoke("speech_speak", { text: text.slice(0, MAX_SPOKEN_CHARS), requestId });
    } catch {
      // A reply that cannot be spoken is still shown.
    } finally {
      if (this.speakRequest === requestId) this.speakRequest = null;
    }
  }

  private stopSpeaking(): void {
    if (!this.deps.localSpeech()) return;
    this.speakRequest = null;
    this.deps.invoke("speech_stop", { requestId: this.deps.newRequestId() }).catch(() => {});
  }

  /** After a turn or an action: back to listening unless something stands. */
  private settle(): void {
    const standing = this.view.confirmation !== null;
    this.update({
      turnRunning: this.turn !== null,
      state: standing ? "awaitingConfirmation" : this.view.error ? "error" : this.restState,
    });
    if (!this.closed && !standing && !this.view.error && !this.turn && !this.view.applying) this.listener?.resume();
  }

  /** The speaking pulse from "speech://pulse". */
  pulse(kind: unknown): void {
    if (this.view.state !== "speaking") return;
    const current = this.view.pulse;
    const next = kind === "end" ? 0 : kind === "start" ? 1 : current < 0.5 ? 1 : 0.35;
    this.update({ pulse: next });
  }

  private cancelTurn(): boolean {
    const turn = this.turn;
    if (!turn) return false;
    this.turn = null;
    clearTimeout(turn.timer);
    if (turn.requestId !== null) this.deps.invoke("cancel_core_request", { requestId: turn.requestId }).catch(() => {});
    const sessionId = this.view.sessionId;
    if (sessionId && turn.turnId) {
      this.deps.call("voice.abort", { body: { session_id: sessionId, turn_id: turn.turnId } }).catch(() => {});
    }
    return true;
  }

  private timeOut(number: number): void {
    if (!this.turn || this.turn.number !== number) return;
    this.stop();
    this.update({ notice: null, timedOut: true });
  }

  /** "Stop voice": cancels the turn, stops speech, clears the confirmation; the draft stays. */
  stop(): void {
    this.listener?.pause();
    const running = this.turn !== null || this.view.state === "speaking" || this.view.confirmation !== null;
    this.cancelTurn();
    this.stopSpeaking();
    this.update({
      confirmation: null,
      turnRunning: false,
      state: this.restState,
      notice: running ? STOPPED_TEXT : this.view.notice,
    });
    this.settle();
  }

  /** Tears the session down: the turn cancelled and aborted, speech stopped, the session ended. */
  async close(): Promise<void> {
    if (this.closed) return;
    this.listener?.pause();
    this.cancelTurn();
    this.stopSpeaking();
    this.closed = true;
    this.update({ state: "idle", confirmation: null, turnRunning: false });
    const session = this.session;
    if (!session) return;
    const id = await session.catch(() => null);
    if (id) await this.deps.call("voice.sessionEnd", { body: { session_id: id } }).catch(() => {});
  }

  // ---- client actions ----

  /**
   * Checks and applies one action. A user-pressed action is refused while a
   * turn or another action runs. Answers once the receipt was sent (or the
   * confirmation box is up).
   */
  async handleAction(action: ClientAction, how: { fromTurn?: boolean; confirmed?: boolean } = {}): Promise<void> {
    if (this.closed) return;
    if (!how.fromTurn && (this.turn || this.view.applying)) return;
    const early = precheck(action, this.handled);
    if (early && early.kind !== "confirm" && early.kind !== "apply") {
      await this.record(action, early.kind, early.text);
      return;
    }
    this.listener?.pause();
    this.update({ applying: true });
    try {
      let fresh: VoiceSnapshot;
      try {
        fresh = await this.deps.snapshot(true);
      } catch (reason) {
        this.update({ error: reason instanceof Error ? reason.message : VOICE_FAILED_TEXT });
        return;
      }
      if (this.closed) return;
      const verdict = verdictOf(action, this.handled, fresh.context_revision, how.confirmed === true);
      if (verdict.kind === "confirm") {
        this.update({ confirmation: action, state: "awaitingConfirmation" });
        return;
      }
      this.markHandled(action.call_id);
      if (verdict.kind !== "apply") {
        await this.record(action, verdict.kind, verdict.text);
        return;
      }
      let result: Applied;
      try {
        result = await this.deps.apply(action);
      } catch (reason) {
        // The call is handled already: a read or call that failed under it
        // is that action's failure, receipted like a refusal.
        result = { ok: false, text: actionFailureText(reason) };
      }
      if (this.closed) return;
      if (!this.deps.connected()) {
        await this.record(action, "failed", SESSION_ENDED_TEXT);
        return;
      }
      await this.record(action, result.ok ? verdict.status : "failed", result.text);
    } finally {
      this.update({ applying: false });
      if (!how.fromTurn) this.settle();
    }
  }

  /** "Confirm" in the confirmation box. */
  async confirm(): Promise<void> {
    const action = this.view.confirmation;
    if (!action) return;
    this.update({ confirmation: null });
    await this.handleAction(action, { confirmed: true });
  }

  /** "Cancel" in the confirmation box: handled, listed "Cancelled", receipted as denied. */
  async cancelConfirmation(): Promise<void> {
    const action = this.view.confirmation;
    if (!action) return;
    this.markHandled(action.call_id);
    this.update({ confirmation: null });
    await this.record(action, "denied", CANCELLED_SUMMARY, CANCEL_RECEIPT_FAILED_TEXT);
    this.settle();
  }

  private markHandled(callId: string): void {
    this.handled.add(callId);
    this.update({ handled: [...this.handled] });
  }

  private async record(
    action: ClientAction,
    status: Receipt["status"],
    text: string,
    failedText = RECEIPT_FAILED_TEXT,
  ): Promise<void> {
    this.update({ receipts: [...this.view.receipts, text].slice(-KEPT_RECEIPTS) });
    const receipt = receiptOf(action, status, text, this.deps.now());
    try {
      const sessionId = await this.ensureSession();
      await this.post("voice.actionReceipt", { session_id: sessionId, receipt });
    } catch {
      this.update({ error: failedText });
    }
  }
}
