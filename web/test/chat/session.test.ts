import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callChecked } from "../../src/shell/bridge";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { nextRequestId } from "../../src/shell/requestIds";
import { type ChatDeps, ChatConversation } from "../../src/screens/chat/session";
import {
  BUSY_NOTICE,
  CLEARING_SEND,
  COPY_TOO_LONG,
  ENGINE_UNAVAILABLE_CLEAR,
  ENGINE_UNAVAILABLE_SEND,
  STOPPED,
  WAIT_BEFORE_CLEAR,
  WAIT_FOR_REPLY,
} from "../../src/screens/chat/texts";
import { installFakeHost, settle } from "../../test-support/host";

interface Pending {
  operation: string;
  query: Record<string, string> | null;
  body: { message?: string; session_id?: string } | null;
  requestId: number;
  answer(data: unknown): void;
  fail(error: { kind: string; detail: string }): void;
}

const NEW_ID = "0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f";

/** A fake core that holds every operation until the test answers it. */
function harness() {
  const pending: Pending[] = [];
  const cancels: number[] = [];
  const host = installFakeHost({
    handlers: {
      core_request: (args: { operation: string; query: Pending["query"]; body: Pending["body"]; requestId: number }) =>
        new Promise((resolve, reject) =>
          pending.push({
            ...args,
            answer: (data) => resolve([200, data]),
            fail: (error) => reject({ ...error, status: null }),
          }),
        ),
      cancel_core_request: (args: { requestId: number }) => {
        cancels.push(args.requestId);
        return null;
      },
    },
  });
  const copied: string[] = [];
  const announced: string[] = [];
  const stale = { sessions: 0, state: 0 };
  const deps: ChatDeps = {
    call: async (schema, operation, call) => (await callChecked(schema, operation, call)).data,
    copy: async (text) => void copied.push(text),
    announce: (text) => void announced.push(text),
    now: () => Date.now(),
    uuid: () => NEW_ID,
    nextRequestId,
    sessionsStale: () => void (stale.sessions += 1),
    stateStale: () => void (stale.state += 1),
    showError: (text) => ui().setError(text),
  };
  const chat = new ChatConversation(deps);
  const take = (operation: string): Pending => {
    const at = pending.findIndex((p) => p.operation === operation);
    if (at < 0) throw new Error(`no pending ${operation}; have ${pending.map((p) => p.operation).join(", ")}`);
    return pending.splice(at, 1)[0] as Pending;
  };
  return { host, chat, pending, cancels, copied, announced, stale, take };
}

const history = (messages: Array<[number, string, string]>, extra: Record<string, unknown> = {}) => ({
  messages: messages.map(([id, role, content]) => ({ id, role, content, ts: 1_789_000_000 + id })),
  session_exists: true,
  ...extra,
});

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected" });
});
afterEach(() => vi.useRealTimers());

describe("sending", () => {
  it("a new chat adopts its UUID before the answer and shows the reply after it", async () => {
    const h = harness();
    const epoch = ui().chatEpoch;
    ui().setChatDraft("  How is my book?  ");
    const sent = h.chat.send();
    await settle();
    const call = h.take("chat.send");
    expect(call.body).toEqual({ message: "How is my book?", session_id: NEW_ID });
    expect(ui().chatSessionId).toBe(NEW_ID);
    expect(ui().chatEpoch).toBe(epoch);
    expect(ui().chatDraft).toBe("");
    expect(ui().chatThinking).toBe(true);
    expect(h.chat.snapshot().turns.map((t) => t.role)).toEqual(["user"]);
    call.answer({ reply: "Mostly equities.", session_id: NEW_ID });
    await sent;
    expect(h.chat.snapshot().turns.map((t) => [t.role, t.content])).toEqual([
      ["user", "How is my book?"],
      ["assistant", "Mostly equities."],
    ]);
    expect(ui().chatThinking).toBe(false);
    expect(h.stale.sessions).toBe(1);
    expect(h.announced).toContain("Assistant replied.");
  });

  const refusals: Array<[string, (h: ReturnType<typeof harness>) => Promise<void> | void, string]> = [
    ["core not connected", () => void useUi.setState({ conn: "disconnected" }), ENGINE_UNAVAILABLE_SEND],
    ["a turn in flight", async (h) => {
      ui().setChatDraft("first");
      void h.chat.send();
      await settle();
    }, WAIT_FOR_REPLY],
    ["history being cleared", async (h) => {
      useUi.setState({ chatSessionId: "s1" });
      void h.chat.clear();
      await settle();
    }, CLEARING_SEND],
  ];
  it.each(refusals)("refused while %s, the draft kept", async (_name, arrange, notice) => {
    const h = harness();
    await arrange(h);
    ui().setChatDraft("second");
    await h.chat.send();
    expect(h.chat.snapshot().notice).toBe(notice);
    expect(ui().chatDraft).toBe("second");
    expect(h.pending.filter((p) => p.operation === "chat.send" && p.body?.message === "second")).toEqual([]);
  });

  it("a busy answer puts the message back into an empty draft but never overwrites a typed one", async () => {
    for (const [typed, expected] of [["", "ask"], ["new words", "new words"]] as const) {
      const h = harness();
      ui().setChatDraft("ask");
      const sent = h.chat.send();
      await settle();
      ui().setChatDraft(typed);
      h.take("chat.send").fail({ kind: "busy", detail: "busy" });
      await sent;
      expect(h.chat.snapshot().busy, `typed "${typed}"`).toBe(true);
      expect(ui().chatDraft, `typed "${typed}"`).toBe(expected);
      expect(h.chat.snapshot().turns.some((t) => t.role === "error"), `typed "${typed}"`).toBe(false);
    }
    expect(BUSY_NOTICE).toMatch(/retry in a moment/);
  });

  it("another failure leaves an error turn whose Retry removes it and sends the message again", async () => {
    const h = harness();
    ui().setChatDraft("why?");
    const sent = h.chat.send();
    await settle();
    h.take("chat.send").fail({ kind: "http", detail: "The core answered 500." });
    await sent;
    const error = h.chat.snapshot().turns.find((t) => t.role === "error");
    expect(error?.content).toBe("The core answered 500.");
    expect(error?.failed).toBe("why?");
    ui().setChatDraft("unrelated draft");
    const again = h.chat.retry(error!.id);
    await settle();
    const call = h.take("chat.send");
    expect(call.body?.message).toBe("why?");
    expect(ui().chatDraft).toBe("unrelated draft");
    expect(h.chat.snapshot().turns.some((t) => t.role === "error")).toBe(false);
    call.answer({ reply: "Because." });
    await again;
    expect(h.chat.snapshot().turns.map((t) => t.content)).toEqual(["why?", "why?", "Because."]);
  });

  it("carries the client deadline: past 1,561 s the turn is cancelled and shown as failed", async () => {
    vi.useFakeTimers();
    const h = harness();
    ui().setChatDraft("slow");
    const sent = h.chat.send();
    await settle();
    const call = h.take("chat.send");
    await vi.advanceTimersByTimeAsync(1_560_999);
    expect(h.cancels).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.cancels).toEqual([call.requestId]);
    expect(ui().chatThinking).toBe(false);
    expect(h.chat.snapshot().turns.at(-1)?.role).toBe("error");
    call.answer({ reply: "after the deadline" });
    await sent;
    expect(h.chat.snapshot().turns.map((t) => t.role)).toEqual(["user", "error"]);
  });
});

describe("stopping", () => {
  it("Stop cancels the turn's request and its late answer shows nothing", async () => {
    const h = harness();
    ui().setChatDraft("long one");
    const sent = h.chat.send();
    await settle();
    const call = h.take("chat.send");
    h.chat.stop();
    await settle();
    expect(h.cancels).toEqual([call.requestId]);
    expect(ui().chatThinking).toBe(false);
    expect(h.chat.snapshot().status).toBe(STOPPED);
    call.answer({ reply: "too late" });
    await sent;
    expect(h.chat.snapshot().turns.map((t) => t.content)).toEqual(["long one"]);
  });

  it("a chat epoch change (dispose) cancels the turn and the history reads", async () => {
    useUi.setState({ chatSessionId: "s1" });
    const h = harness();
    const started = h.chat.start();
    await settle();
    const read = h.take("chat.history");
    await h.chat.loadOlder(); // refused while the first read runs
    ui().setChatDraft("q");
    const sent = h.chat.send();
    await settle();
    const turn = h.take("chat.send");
    h.chat.dispose();
    await settle();
    expect(new Set(h.cancels)).toEqual(new Set([read.requestId, turn.requestId]));
    read.answer(history([[1, "user", "old"]]));
    turn.answer({ reply: "late" });
    await Promise.all([started, sent]);
    // Neither the history nor the reply reaches the torn-down view.
    expect(h.chat.snapshot().turns.map((t) => t.content)).toEqual(["q"]);
    expect(ui().chatThinking).toBe(false);
  });
});

describe("history", () => {
  it("reads 100, widens to 500, then asks before the oldest id", async () => {
    useUi.setState({ chatSessionId: "s1" });
    const h = harness();
    const start = h.chat.start();
    await settle();
    const first = h.take("chat.history");
    expect(first.query).toEqual({ limit: "100", session_id: "s1" });
    first.answer(history([[10, "user", "q"]], { has_more: true, oldest_id: 10 }));
    await start;
    const asked: Array<Record<string, string> | null> = [];
    for (let i = 0; i < 5; i++) {
      const loading = h.chat.loadOlder();
      await settle();
      const read = h.take("chat.history");
      asked.push(read.query);
      read.answer(history([[10 - i - 1, "user", `older ${i}`]], { has_more: true, oldest_id: 10 - i - 1 }));
      await loading;
    }
    expect(asked.map((q) => `${q?.limit}/${q?.before_id ?? "-"}`)).toEqual(["200/-", "300/-", "400/-", "500/-", "500/6"]);
    expect(h.chat.snapshot().hasMore).toBe(true);
  });

  it("session_exists false resets to a new chat keeping the draft, except a draft of /clear", async () => {
    for (const [draft, kept] of [["half typed", "half typed"], ["/clear", ""]] as const) {
      useUi.setState({ chatSessionId: "gone", chatDraft: draft });
      const epoch = ui().chatEpoch;
      const h = harness();
      const start = h.chat.start();
      await settle();
      h.take("chat.history").answer({ messages: [], session_exists: false });
      await start;
      expect(ui().chatSessionId, draft).toBeNull();
      expect(ui().chatEpoch, draft).toBe(epoch + 1);
      expect(ui().chatDraft, draft).toBe(kept);
    }
  });

  it("/clear clears the open chat without asking and leaves an empty composer", async () => {
    useUi.setState({ chatSessionId: "s1", chatDraft: "/clear" });
    const h = harness();
    const sent = h.chat.send();
    await settle();
    const clear = h.take("chat.historyClear");
    expect(clear.query).toEqual({ session_id: "s1" });
    clear.answer({ ok: true });
    await sent;
    expect(ui().chatSessionId).toBeNull();
    expect(ui().chatDraft).toBe("");
    expect(h.pending.filter((p) => p.operation === "chat.send")).toEqual([]);
  });

  it("clearing is refused offline and while a turn runs", async () => {
    const h = harness();
    useUi.setState({ conn: "disconnected" });
    expect(await h.chat.clear()).toBe(false);
    expect(h.chat.snapshot().notice).toBe(ENGINE_UNAVAILABLE_CLEAR);
    useUi.setState({ conn: "connected" });
    ui().setChatDraft("q");
    void h.chat.send();
    await settle();
    expect(await h.chat.clear()).toBe(false);
    expect(h.chat.snapshot().notice).toBe(WAIT_BEFORE_CLEAR);
  });
});

describe("copy conversation", () => {
  it("reads pages of 500 before each oldest id and writes the merged text", async () => {
    useUi.setState({ chatSessionId: "s1" });
    const h = harness();
    const copying = h.chat.copyConversation();
    await settle();
    const p1 = h.take("chat.history");
    expect(p1.query).toEqual({ limit: "500", session_id: "s1" });
    p1.answer(history([[3, "user", "newer"]], { has_more: true, oldest_id: 3 }));
    await settle();
    const p2 = h.take("chat.history");
    expect(p2.query).toEqual({ limit: "500", session_id: "s1", before_id: "3" });
    p2.answer(history([[1, "user", "older"], [2, "assistant", "reply"]], { has_more: false, oldest_id: 1 }));
    await copying;
    expect(h.copied).toHaveLength(1);
    expect(h.copied[0]).toMatch(/^\*\*You\*\* · .+\n\nolder\n\n---\n\n\*\*Tarn\*\* · .+\n\nreply\n\n---\n\n\*\*You\*\* · .+\n\nnewer$/);
  });

  it("a repeated oldest id fails with its text", async () => {
    useUi.setState({ chatSessionId: "s1" });
    const h = harness();
    const copying = h.chat.copyConversation();
    for (let i = 0; i < 2; i++) {
      await settle();
      h.take("chat.history").answer(history([[5, "user", "x"]], { has_more: true, oldest_id: 5 }));
    }
    await copying;
    expect(h.copied).toEqual([]);
    expect(h.chat.snapshot().notice).toBe(COPY_TOO_LONG);
  });

  it("60 s without the whole history fails with its text", async () => {
    vi.useFakeTimers();
    useUi.setState({ chatSessionId: "s1" });
    const h = harness();
    const copying = h.chat.copyConversation();
    await vi.advanceTimersByTimeAsync(60_000);
    await copying;
    expect(h.copied).toEqual([]);
    expect(h.chat.snapshot().notice).toBe(COPY_TOO_LONG);
  });

  it("a clipboard refusal's text is shown, not taken as success", async () => {
    const h = harness();
    ui().setChatDraft("q");
    const sent = h.chat.send();
    await settle();
    h.take("chat.send").answer({ reply: "r" });
    await sent;
    useUi.setState({ chatSessionId: null });
    const refusing = new ChatConversation({
      ...(h.chat as unknown as { deps: ChatDeps }).deps,
      copy: () => Promise.reject("That is too much text to copy."),
    });
    await refusing.copyConversation();
    expect(refusing.snapshot().notice).toBe("That is too much text to copy.");
  });
});
