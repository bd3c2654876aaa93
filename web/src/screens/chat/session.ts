// One chat view's conversation: the history it read, the turns it sent, the
// turn in flight and its stop, clearing, paging and copying. It lives for
// one value of the store's chat epoch; `dispose` cancels the turn in flight
// and every read, and nothing that answers afterwards is shown.
import type { z } from "zod";
import { BridgeError, CLIENT_DEADLINES_MS, type OperationCall } from "../../shell/bridge";
import { ui } from "../../shell/store";
import {
  type ContextBudget,
  type DurableTurn,
  type LocalTurn,
  type Turn,
  FIRST_PAGE,
  WIDEST_PAGE,
  conversationText,
  filterHistory,
  highestDurable,
  mergeTurns,
  moreExist,
  olderQuery,
} from "./model";
import { ChatHistoryAnswer, ChatOkAnswer, ChatSendReply, type ChatStateAnswer } from "./api/schemas";
import {
  ASSISTANT_REPLIED,
  BUSY_NOTICE,
  CLEARING_SEND,
  COPY_TOO_LONG,
  ENGINE_UNAVAILABLE_CLEAR,
  ENGINE_UNAVAILABLE_SEND,
  REPLY_TOO_LONG,
  STOPPED,
  STOPPED_ANNOUNCED,
  WAIT_BEFORE_CLEAR,
  WAIT_FOR_REPLY,
} from "./texts";

export interface ChatDeps {
  call<S extends z.ZodType>(schema: S, operation: string, call: OperationCall): Promise<z.infer<S>>;
  copy(text: string): Promise<void>;
  announce(text: string): void;
  now(): number;
  uuid(): string;
  nextRequestId(): number;
  /** The chat list and the chat title read again. */
  sessionsStale(): void;
  /** The concerns and the context budget read again. */
  stateStale(): void;
  /** The shell's error line. */
  showError(text: string): void;
}

export interface ChatSnapshot {
  turns: Turn[];
  thinking: boolean;
  sentAt: number | null;
  notice: string | null;
  busy: boolean;
  status: string | null;
  historyLoading: boolean;
  hasMore: boolean;
  clearing: boolean;
  copying: boolean;
  concerns: string[];
  context: ContextBudget | null;
}

/** What the send is for: a new message empties the composer; Retry and Ask again do not. */
export type SendMode = "draft" | "again";

const COPY_LIMIT_MS = 60_000;

const failureText = (reason: unknown): string =>
  reason instanceof Error ? reason.message : typeof reason === "string" ? reason : String(reason);

export class ChatConversation {
  private durable: DurableTurn[] = [];
  private local: LocalTurn[] = [];
  private current: number | null = null;
  private readonly stopped = new Set<number>();
  private turnAbort: AbortController | null = null;
  private readonly reads = new Set<AbortController>();
  private freshId: string | null = null;
  private limit = FIRST_PAGE;
  private oldestId: number | null = null;
  private copyRunning = false;
  private disposed = false;
  private snap: ChatSnapshot;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: ChatDeps) {
    this.snap = {
      turns: [],
      thinking: false,
      sentAt: null,
      notice: null,
      busy: false,
      status: null,
      historyLoading: false,
      hasMore: false,
      clearing: false,
      copying: false,
      concerns: [],
      context: null,
    };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): ChatSnapshot => this.snap;

  private update(change: Partial<ChatSnapshot>): void {
    if (this.disposed) return;
    this.snap = { ...this.snap, ...change };
    for (const l of this.listeners) l();
  }

  private rebuild(): void {
    this.update({ turns: mergeTurns(this.durable, this.local) });
  }

  private setThinking(on: boolean, sentAt: number | null = null): void {
    ui().setChatThinking(on);
    this.update({ thinking: on, sentAt });
  }

  /** The first history read of the open chat. */
  async start(): Promise<void> {
    const id = ui().chatSessionId;
    if (!id) return;
    this.update({ historyLoading: true });
    try {
      const answer = await this.read({ limit: String(FIRST_PAGE), session_id: id });
      if (answer === null) return;
      if (answer.session_exists === false) {
        if (ui().chatSessionId === id) this.startNewChat(ui().chatDraft);
        return;
      }
      this.takeHistory(answer, FIRST_PAGE, false);
    } catch {
      // The first read's failure leaves the transcript empty.
    } finally {
      this.update({ historyLoading: false });
    }
  }

  /** A history read this view may cancel; null when it was cancelled. */
  private async read(query: Record<string, string>): Promise<z.infer<typeof ChatHistoryAnswer> | null> {
    const abort = new AbortController();
    this.reads.add(abort);
    try {
      return await this.deps.call(ChatHistoryAnswer, "chat.history", { query, signal: abort.signal });
    } catch (reason) {
      if (abort.signal.aborted || this.disposed) return null;
      throw reason;
    } finally {
      this.reads.delete(abort);
    }
  }

  private takeHistory(answer: z.infer<typeof ChatHistoryAnswer>, limit: number, older: boolean): void {
    const rows = filterHistory(answer.messages);
    if (older) {
      const known = new Set(this.durable.map((d) => d.id));
      this.durable = [...rows.filter((r) => !known.has(r.id)), ...this.durable];
    } else this.durable = rows;
    this.limit = limit;
    const oldest = typeof answer.oldest_id === "number" ? answer.oldest_id : null;
    const lowest = answer.messages.reduce<number | null>(
      (min, m) => (typeof m.id === "number" && (min === null || m.id < min) ? m.id : min),
      null,
    );
    this.oldestId = oldest ?? lowest;
    this.update({ hasMore: moreExist(answer, limit) });
    this.rebuild();
  }

  /** "Load older messages": wider re-reads of the newest rows up to 500, then pages before the oldest. */
  async loadOlder(): Promise<void> {
    const id = ui().chatSessionId;
    if (!id || this.snap.historyLoading) return;
    const next = olderQuery(this.limit, this.oldestId);
    const query: Record<string, string> = { limit: String(next.limit), session_id: id };
    if (next.beforeId !== null) query.before_id = String(next.beforeId);
    this.update({ historyLoading: true });
    try {
      const answer = await this.read(query);
      if (answer !== null) this.takeHistory(answer, next.limit, next.beforeId !== null);
    } catch (reason) {
      this.deps.showError(failureText(reason));
    } finally {
      this.update({ historyLoading: false });
    }
  }

  /** Sends the draft (or `text` for Retry and Ask again). */
  async send(text?: string, mode: SendMode = "draft"): Promise<void> {
    const s = ui();
    const message = (text ?? s.chatDraft).trim();
    if (message === "") return;
    if (s.conn !== "connected") return this.update({ notice: ENGINE_UNAVAILABLE_SEND });
    if (this.current !== null) return this.update({ notice: WAIT_FOR_REPLY });
    if (this.snap.clearing) return this.update({ notice: CLEARING_SEND });
    if (message === "/clear" && mode === "draft") {
      await this.clear();
      return;
    }
    const requestId = this.deps.nextRequestId();
    this.current = requestId;
    const sentAt = this.deps.now();
    this.local.push({ id: `u${requestId}`, role: "user", content: message, time: sentAt, after: highestDurable(this.durable) });
    if (mode === "draft") s.setChatDraft("");
    this.update({ notice: null, busy: false, status: null });
    this.rebuild();
    let sessionId = s.chatSessionId;
    if (!sessionId) {
      this.freshId ??= this.deps.uuid();
      sessionId = this.freshId;
      s.adoptChatSession(sessionId);
    }
    this.setThinking(true, sentAt);
    const abort = new AbortController();
    this.turnAbort = abort;
    const generation = s.sessionGeneration;
    // The relay's own time-out should always answer first; past the client's
    // deadline the turn is given up like a stopped one and shown as failed.
    const deadline = setTimeout(() => {
      if (this.current !== requestId) return;
      this.stopped.add(requestId);
      abort.abort();
      this.finishTurn();
      this.addError(requestId, REPLY_TOO_LONG, message);
      if (ui().sessionGeneration === generation) this.deps.sessionsStale();
    }, CLIENT_DEADLINES_MS["chat.send"]);
    try {
      const answer = await this.deps.call(ChatSendReply, "chat.send", {
        body: { message, session_id: sessionId },
        requestId,
        signal: abort.signal,
      });
      if (this.stopped.has(requestId) || this.current !== requestId) return;
      this.finishTurn();
      if (!ui().chatSessionId) ui().adoptChatSession(sessionId);
      this.deps.sessionsStale();
      this.local.push({
        id: `a${requestId}`,
        role: "assistant",
        content: answer.reply ?? "",
        time: this.deps.now(),
        after: highestDurable(this.durable),
      });
      this.rebuild();
      this.deps.stateStale();
      this.deps.announce(ASSISTANT_REPLIED);
    } catch (reason) {
      if (this.stopped.has(requestId) || this.current !== requestId) return;
      this.finishTurn();
      if (reason instanceof BridgeError && reason.busy) {
        this.update({ busy: true });
        if (ui().chatDraft.trim() === "") ui().setChatDraft(message);
      } else this.addError(requestId, failureText(reason), message);
      if (ui().sessionGeneration === generation) this.deps.sessionsStale();
    } finally {
      clearTimeout(deadline);
      if (this.turnAbort === abort) this.turnAbort = null;
    }
  }

  private addError(requestId: number, text: string, message: string): void {
    this.local.push({
      id: `e${requestId}`,
      role: "error",
      content: text,
      time: this.deps.now(),
      after: highestDurable(this.durable),
      failed: message,
    });
    this.rebuild();
  }

  private finishTurn(): void {
    this.current = null;
    this.setThinking(false);
  }

  /** The message an error turn failed to send. */
  failedMessage(turnId: string): string | null {
    return this.local.find((t) => t.id === turnId)?.failed ?? null;
  }

  /** "Retry": the error turn goes and its message is sent again. */
  async retry(turnId: string): Promise<void> {
    const message = this.failedMessage(turnId);
    if (message === null) return;
    if (ui().conn !== "connected" || this.current !== null || this.snap.clearing) return this.send(message, "again");
    this.local = this.local.filter((t) => t.id !== turnId);
    this.rebuild();
    await this.send(message, "again");
  }

  /** Stops the turn in flight; whatever it answers later is ignored. */
  stop(): void {
    const requestId = this.current;
    if (requestId === null) return;
    this.stopped.add(requestId);
    this.current = null;
    // Aborting makes the bridge send "cancel_core_request" with the turn's id.
    this.turnAbort?.abort();
    this.setThinking(false);
    this.update({ status: STOPPED });
    this.deps.announce(STOPPED_ANNOUNCED);
  }

  /** The view goes: the turn in flight is cancelled and every read aborted. */
  dispose(): void {
    if (this.current !== null) {
      this.stopped.add(this.current);
      this.current = null;
      this.turnAbort?.abort();
      ui().setChatThinking(false);
    }
    for (const read of this.reads) read.abort();
    this.reads.clear();
    this.disposed = true;
    this.listeners.clear();
  }

  /** Starts a new, unsaved chat that keeps `draft` (unless it is exactly "/clear"). */
  private startNewChat(draft: string): void {
    const s = ui();
    const old = s.chatSessionId;
    s.newChat();
    if (old) ui().forgetChatDraft(old);
    ui().setChatDraft(draft === "/clear" ? "" : draft);
  }

  /** Clears the open chat; answers whether it did. */
  clear = async (): Promise<boolean> => {
    if (ui().conn !== "connected") {
      this.update({ notice: ENGINE_UNAVAILABLE_CLEAR });
      return false;
    }
    if (this.current !== null || this.snap.clearing) {
      this.update({ notice: WAIT_BEFORE_CLEAR });
      return false;
    }
    for (const read of this.reads) read.abort();
    this.reads.clear();
    const id = ui().chatSessionId;
    this.update({ clearing: true, notice: null });
    try {
      if (id) await this.deps.call(ChatOkAnswer, "chat.historyClear", { query: { session_id: id } });
    } catch (reason) {
      this.update({ clearing: false, notice: failureText(reason) });
      return false;
    }
    this.update({ clearing: false });
    this.deps.sessionsStale();
    if (!this.disposed) this.startNewChat(ui().chatDraft);
    return true;
  };

  /** The concerns and context budget of a state.get answer. */
  noteState(answer: z.infer<typeof ChatStateAnswer>): void {
    const seen = new Set(this.snap.concerns);
    const added = (answer.supervisor?.concerns ?? []).map((c) => c.text.trim()).filter((t) => t !== "" && !seen.has(t));
    const concerns = added.length > 0 ? [...this.snap.concerns, ...new Set(added)] : this.snap.concerns;
    this.update({ concerns, context: answer.context ?? this.snap.context });
  }

  dismissBusy(): void {
    this.update({ busy: false });
  }

  setNotice(notice: string | null): void {
    this.update({ notice });
  }

  /** "Copy conversation": the whole history in pages of 500 within 60 s, merged with this window's turns. */
  async copyConversation(): Promise<void> {
    if (this.copyRunning) return;
    this.copyRunning = true;
    this.update({ copying: true, notice: null });
    const generation = ui().sessionGeneration;
    try {
      let turns: Turn[] = this.snap.turns;
      const id = ui().chatSessionId;
      if (id && ui().conn === "connected") {
        const messages = await this.readAll(id);
        turns = mergeTurns(filterHistory(messages), this.local);
      }
      if (ui().sessionGeneration !== generation) return;
      await this.deps.copy(conversationText(turns, this.deps.now()));
    } catch (reason) {
      if (ui().sessionGeneration === generation) this.update({ notice: failureText(reason) });
    } finally {
      this.copyRunning = false;
      this.update({ copying: false });
    }
  }

  private async readAll(sessionId: string): Promise<z.infer<typeof ChatHistoryAnswer>["messages"]> {
    const abort = new AbortController();
    this.reads.add(abort);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        abort.abort();
        reject(new Error(COPY_TOO_LONG));
      }, COPY_LIMIT_MS);
    });
    const pages = async () => {
      const pagesRead: z.infer<typeof ChatHistoryAnswer>["messages"][] = [];
      const seen = new Set<number>();
      let before: number | null = null;
      for (;;) {
        const query: Record<string, string> = { limit: String(WIDEST_PAGE), session_id: sessionId };
        if (before !== null) query.before_id = String(before);
        const answer = await this.deps.call(ChatHistoryAnswer, "chat.history", { query, signal: abort.signal });
        pagesRead.unshift(answer.messages);
        if (answer.has_more !== true) break;
        const oldest = answer.oldest_id;
        if (typeof oldest !== "number" || seen.has(oldest)) throw new Error(COPY_TOO_LONG);
        seen.add(oldest);
        before = oldest;
      }
      return pagesRead.flat();
    };
    const reading = pages();
    // Past the time limit the pages' own failure has no one left to hear it.
    reading.catch(() => {});
    try {
      return await Promise.race([reading, limit]);
    } finally {
      clearTimeout(timer);
      this.reads.delete(abort);
    }
  }
}
