// The chat tab's main column: header with the chat title and the context
// meter, the transcript, the waiting line and the composer. One view lives
// for one value of the store's chat epoch.
import { useIsFetching } from "@tanstack/react-query";
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { announce } from "../../shell/announcer";
import { registerChatClear } from "../../shell/chatClear";
import { copyText } from "../../shell/clipboard";
import { nextRequestId } from "../../shell/requestIds";
import { ui, useUi } from "../../shell/store";
import { chipModel, countsAsActivity } from "../../status/chip";
import { ConfirmDialog, CopyButton, RowMenu } from "../../shared/parts";
import { useChatSessions, useChatState } from "./api/reads";
import { useConversationCalls } from "./api/writes";
import { ChatList, setComposerNoticeSink, startNewChat } from "./ChatList";
import { Markdown } from "../../shared/markdown/Markdown";
import {
  type Turn,
  WINDOW_FROM,
  chatTime,
  contextMeter,
  daySeparator,
  displayTitle,
  estimateTurnHeight,
  startsDay,
  transcriptWindow,
} from "./model";
import { type ChatDeps, ChatConversation, type ChatSnapshot } from "./session";
import {
  BUSY_NOTICE,
  CLEAR_BODY,
  CLEAR_CONFIRM,
  CLEAR_TITLE,
  COMPOSER_NAME,
  COMPOSER_PLACEHOLDER,
  EMPTY_HEADING,
  EMPTY_LEDE,
  FOOTNOTE,
  FOOTNOTE_CLEAR,
  LOAD_OLDER,
  NEW_CHAT_TITLE,
  SESSION_CONCERNS,
  STARTERS,
  STARTERS_HEADING,
  THINKING,
  UNKNOWN_CHAT_TITLE,
} from "./texts";
import "./chat.css";

function useConversation(): ChatConversation | null {
  const calls = useConversationCalls();
  const [conversation, setConversation] = useState<ChatConversation | null>(null);
  useEffect(() => {
    const deps: ChatDeps = {
      ...calls,
      copy: copyText,
      announce,
      now: () => Date.now(),
      uuid: () => crypto.randomUUID(),
      nextRequestId,
      showError: (text) => ui().setError(text),
    };
    const c = new ChatConversation(deps);
    setConversation(c);
    void c.start();
    const unregister = registerChatClear(c.clear);
    setComposerNoticeSink((text) => c.setNotice(text));
    return () => {
      unregister();
      setComposerNoticeSink(null);
      c.dispose();
    };
  }, [calls]);
  return conversation;
}

/** The chip's headline, or "Thinking" when it reads "Ready". */
function useWaitingHeadline(): string {
  const fields = useUi((s) => s);
  const newsFetching = useIsFetching({ predicate: (q) => countsAsActivity(q, ["news", "wire"]) }) > 0;
  const portfolioFetching = useIsFetching({ predicate: (q) => countsAsActivity(q, ["portfolio"]) }) > 0;
  const headline = chipModel({ ...fields, newsFetching, portfolioFetching }).headline;
  return headline === "Ready" ? THINKING : headline;
}

function WaitingLine({ sentAt, concern, onStop }: { sentAt: number; concern: string | null; onStop(): void }) {
  const headline = useWaitingHeadline();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const seconds = Math.max(0, Math.floor((now - sentAt) / 1000));
  return (
    <div className="chat-waiting" role="status">
      <span className="chat-waiting__dot" aria-hidden="true" />
      <span>{headline}</span>
      <span className="chat-waiting__clock">{`${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`}</span>
      <button type="button" onClick={onStop}>
        Stop
      </button>
      {concern && <span className="muted chat-waiting__concern">{concern}</span>}
    </div>
  );
}

function TurnRow({ turn, question, snap, conversation, now }: { turn: Turn; question: string | null; snap: ChatSnapshot; conversation: ChatConversation; now: number }) {
  const connected = useUi((s) => s.conn === "connected");
  const idle = !snap.thinking && !snap.clearing;
  const askAgain = question !== null ? () => void conversation.send(question, "again") : null;
  return (
    <article
      className={`chat-turn chat-turn--${turn.role}`}
      aria-label={ROLE_LABELS[turn.role]}
      onContextMenu={(e) => {
        e.preventDefault();
        (e.currentTarget.querySelector(".chat-turn__menu .row-menu > button") as HTMLButtonElement | null)?.click();
      }}
    >
      <div className="chat-turn__body">{turn.role === "assistant" ? <Markdown text={turn.content} /> : <p className="chat-turn__text">{turn.content}</p>}</div>
      <div className="chat-turn__foot">
        <time className="muted">{chatTime(turn.time, now)}</time>
        <CopyButton text={turn.content} label={`Copy this message`} ms={2000} copy={copyText} />
        {askAgain && (
          <button type="button" disabled={!connected || !idle} onClick={askAgain}>
            Ask again
          </button>
        )}
        {turn.role === "error" && turn.failed !== undefined && (
          <button type="button" onClick={() => void conversation.retry(turn.id)}>
            Retry
          </button>
        )}
        <div className="chat-turn__menu">
          <RowMenu
            label="Message actions"
            items={[
              { label: "Copy message", run: () => void copyText(turn.content).catch((r: unknown) => conversation.setNotice(String(r))) },
              ...(askAgain ? [{ label: "Ask again", disabled: !connected || !idle, run: askAgain }] : []),
            ]}
          />
        </div>
      </div>
    </article>
  );
}

const ROLE_LABELS: Record<Turn["role"], string> = { user: "You", assistant: "Tarn", system: "System", error: "Error" };

/** The question before an assistant turn, for "Ask again". */
const questionBefore = (turns: readonly Turn[], index: number): string | null => {
  const turn = turns[index];
  const prev = turns[index - 1];
  return turn?.role === "assistant" && prev?.role === "user" ? prev.content : null;
};

// Each chat's scroll position, by sign-in generation and chat id, for the
// life of the page: a chat shown again opens where it was left.
const scrollPositions = new Map<string, number>();

function Transcript({ snap, conversation, shown }: { snap: ChatSnapshot; conversation: ChatConversation; shown: boolean }) {
  const generation = useUi((s) => s.sessionGeneration);
  const chatId = useUi((s) => s.chatSessionId);
  const memoryKey = `${generation}:${chatId ?? ""}`;
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(600);
  const measured = useRef(new Map<string, number>());
  const [, setTick] = useState(0);
  const turns = snap.turns;
  const now = Date.now();
  const windowed = turns.length > WINDOW_FROM;
  const heights = turns.map((t) => measured.current.get(t.id) ?? estimateTurnHeight(t.content.length));
  const range = windowed
    ? transcriptWindow(heights, scrollTop, viewport)
    : { start: 0, end: turns.length, before: 0, after: 0, total: 0 };

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) setViewport(el.clientHeight || 600);
  }, []);

  // The first turns open at the remembered position, else at the end; a new
  // turn at the end scrolls to it; older turns loaded above keep the reading
  // position.
  const lastId = turns[turns.length - 1]?.id;
  const firstId = turns[0]?.id;
  const kept = useRef<{ lastId?: string; firstId?: string; fromBottom: number }>({ fromBottom: 0 });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (kept.current.lastId === undefined) {
      el.scrollTop = scrollPositions.get(memoryKey) ?? el.scrollHeight;
    } else if (kept.current.firstId !== firstId && kept.current.lastId === lastId && kept.current.firstId !== undefined) {
      el.scrollTop = el.scrollHeight - kept.current.fromBottom;
    } else if (kept.current.lastId !== lastId) {
      el.scrollTop = el.scrollHeight;
    }
    kept.current = { lastId, firstId, fromBottom: el.scrollHeight - el.scrollTop };
  }, [lastId, firstId]);

  // A hidden tab loses its scroll offset: shown again, it goes back.
  useLayoutEffect(() => {
    const el = scroller.current;
    const saved = scrollPositions.get(memoryKey);
    if (shown && el && saved !== undefined) el.scrollTop = saved;
  }, [shown]);

  const measure = (turn: Turn, index: number, el: HTMLElement | null) => {
    if (!el) return;
    const h = el.getBoundingClientRect().height;
    const before = measured.current.get(turn.id) ?? estimateTurnHeight(turn.content.length);
    if (h > 0 && measured.current.get(turn.id) !== h) {
      measured.current.set(turn.id, h);
      // A row above the view changed height: move the view with it, so the
      // turn being read stays where it is.
      const s = scroller.current;
      if (s && windowed && h !== before) {
        let top = 0;
        for (let i = 0; i < index; i++) top += heights[i] ?? 0;
        if (top + before <= s.scrollTop) s.scrollTop += h - before;
      }
      setTick((t) => t + 1);
    }
  };

  const rows = [];
  for (let i = range.start; i < range.end; i++) {
    const turn = turns[i] as Turn;
    rows.push(
      <div key={turn.id} ref={(el) => measure(turn, i, el)} className="chat-transcript__row">
        {startsDay(turns, i) && (
          <div className="chat-day" role="separator">
            {daySeparator(turn.time, now)}
          </div>
        )}
        <TurnRow turn={turn} question={questionBefore(turns, i)} snap={snap} conversation={conversation} now={now} />
      </div>,
    );
  }
  const page = (direction: number) => {
    const el = scroller.current;
    if (el) el.scrollTop += direction * el.clientHeight;
  };
  return (
    <div
      ref={scroller}
      className="chat-transcript"
      onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        setScrollTop(top);
        if (shown) scrollPositions.set(memoryKey, top);
      }}
    >
      {snap.hasMore && (
        <button type="button" className="chat-transcript__older" disabled={snap.historyLoading} onClick={() => {
          const el = scroller.current;
          if (el) kept.current.fromBottom = el.scrollHeight - el.scrollTop;
          void conversation.loadOlder();
        }}>
          {LOAD_OLDER}
        </button>
      )}
      {windowed && range.start > 0 && (
        <button type="button" className="chat-transcript__page" onClick={() => page(-1)}>
          Read previous messages
        </button>
      )}
      <div role="log" aria-label="Conversation" style={{ paddingTop: range.before, paddingBottom: range.after }}>
        {rows}
      </div>
      {windowed && range.end < turns.length && (
        <button type="button" className="chat-transcript__page" onClick={() => page(1)}>
          Read next messages
        </button>
      )}
    </div>
  );
}

function EmptyChat() {
  return (
    <div className="chat-empty">
      <h1>{EMPTY_HEADING}</h1>
      <p className="muted">{EMPTY_LEDE}</p>
      <h2 className="chat-empty__starters-title">{STARTERS_HEADING}</h2>
      <div className="chat-empty__starters">
        {STARTERS.map((s) => (
          <button
            key={s.prompt}
            type="button"
            className="chat-starter"
            onClick={() => {
              ui().setChatDraft(s.prompt);
              ui().focusComposer();
            }}
          >
            <span className="chat-starter__prompt">{s.prompt}</span>
            <span className="chat-starter__hint muted">{s.hint}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

function Composer({ snap, conversation, onClearAsked }: { snap: ChatSnapshot; conversation: ChatConversation; onClearAsked(): void }) {
  const draft = useUi((s) => s.chatDraft);
  const focusToken = useUi((s) => s.composerFocusToken);
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (focusToken > 0) field.current?.focus();
  }, [focusToken]);
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(240, el.scrollHeight)}px`;
  }, [draft]);
  return (
    <div className="chat-composer">
      {snap.busy && (
        <div className="chat-composer__notice" role="status">
          <span>{BUSY_NOTICE}</span>
          <button type="button" onClick={() => conversation.dismissBusy()}>
            Dismiss
          </button>
        </div>
      )}
      {snap.notice && (
        <p className="chat-composer__notice error" role="alert">
          {snap.notice}
        </p>
      )}
      <div className="chat-composer__box">
        <textarea
          ref={field}
          rows={1}
          value={draft}
          placeholder={COMPOSER_PLACEHOLDER}
          aria-label={COMPOSER_NAME}
          onChange={(e) => ui().setChatDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.shiftKey) return;
            if (e.nativeEvent.isComposing || e.keyCode === 229) return;
            e.preventDefault();
            if (!snap.thinking) void conversation.send();
          }}
        />
        {snap.thinking ? (
          <button type="button" className="button--danger" onClick={() => conversation.stop()}>
            Stop
          </button>
        ) : (
          <button type="button" className="button--primary" disabled={draft.trim() === ""} onClick={() => void conversation.send()}>
            Send
          </button>
        )}
        <RowMenu
          label="History"
          items={[
            { label: "Copy conversation", disabled: snap.turns.length === 0 || snap.copying, run: () => void conversation.copyConversation() },
            { label: "Clear history…", run: onClearAsked },
          ]}
        />
      </div>
      <p className="chat-composer__foot muted">
        <span>{FOOTNOTE}</span> <span>{FOOTNOTE_CLEAR}</span>
      </p>
    </div>
  );
}

function ContextMeterView({ snap }: { snap: ChatSnapshot }) {
  const meter = contextMeter(snap.context);
  if (!meter) return null;
  return (
    <div className="chat-meter" title={meter.description}>
      <div className="chat-meter__bar" role="meter" aria-valuemin={0} aria-valuemax={1} aria-valuenow={meter.fill} aria-label={meter.description}>
        <div className="chat-meter__fill" style={{ width: `${meter.fill * 100}%` }} />
      </div>
      <span className="chat-meter__label">{meter.label}</span>
      {meter.flag && <span className="badge">{meter.flag}</span>}
    </div>
  );
}

function Switcher() {
  const sessions = useChatSessions();
  return (
    <div className="chat-switcher" role="dialog" aria-label="Chats">
      <ChatList label={`Chats (${sessions.data?.length ?? 0})`} />
    </div>
  );
}

function ChatHeader({ snap }: { snap: ChatSnapshot }) {
  const id = useUi((s) => s.chatSessionId);
  const sideHidden = useUi((s) => s.hiddenSideColumns.includes("chat"));
  const switcher = useUi((s) => s.showChatSwitcher);
  const sessions = useChatSessions();
  const title = id === null ? NEW_CHAT_TITLE : (() => {
    const found = sessions.data?.find((s) => s.id === id);
    return found ? displayTitle(found.title) : UNKNOWN_CHAT_TITLE;
  })();
  return (
    <header className="chat-header">
      <button type="button" className="chat-header__title" aria-expanded={switcher} onClick={() => ui().setShowChatSwitcher(!switcher)}>
        {title}
      </button>
      {sideHidden && (
        <button type="button" onClick={startNewChat}>
          New
        </button>
      )}
      <ContextMeterView snap={snap} />
      {switcher && <Switcher />}
    </header>
  );
}

function ChatMain({ conversation, shown }: { conversation: ChatConversation; shown: boolean }) {
  const snap = useSyncExternalStore(conversation.subscribe, conversation.snapshot);
  const connected = useUi((s) => s.conn === "connected");
  const [confirmClear, setConfirmClear] = useState(false);
  const state = useChatState(shown && connected);
  useEffect(() => {
    if (state.data) conversation.noteState(state.data);
  }, [state.data, conversation]);
  useEffect(() => {
    if (!shown) ui().setShowChatSwitcher(false);
  }, [shown]);
  const empty = snap.turns.length === 0 && !snap.thinking && !snap.historyLoading;
  const newest = snap.concerns[snap.concerns.length - 1] ?? null;
  return (
    <div className="chat-main">
      <ChatHeader snap={snap} />
      {empty ? <EmptyChat /> : <Transcript snap={snap} conversation={conversation} shown={shown} />}
      {snap.thinking && snap.sentAt !== null && <WaitingLine sentAt={snap.sentAt} concern={newest} onStop={() => conversation.stop()} />}
      {snap.status && (
        <p className="chat-status muted" role="status">
          {snap.status}
        </p>
      )}
      {!snap.thinking && snap.concerns.length > 0 && (
        <section className="chat-concerns" aria-label={SESSION_CONCERNS}>
          <h2>{SESSION_CONCERNS}</h2>
          <ul>
            {snap.concerns.slice(-3).map((c) => (
              <li key={c}>{c}</li>
            ))}
          </ul>
        </section>
      )}
      <Composer snap={snap} conversation={conversation} onClearAsked={() => setConfirmClear(true)} />
      {confirmClear && (
        <ConfirmDialog
          title={CLEAR_TITLE}
          body={CLEAR_BODY}
          action={CLEAR_CONFIRM}
          onCancel={() => setConfirmClear(false)}
          onConfirm={() => {
            setConfirmClear(false);
            void conversation.clear();
          }}
        />
      )}
    </div>
  );
}

function ChatView({ shown }: { shown: boolean }) {
  const conversation = useConversation();
  if (!conversation) return null;
  return <ChatMain conversation={conversation} shown={shown} />;
}

/** The chat tab's main column, rebuilt for every chat epoch. */
export function ChatDesk({ shown }: { shown: boolean }) {
  const epoch = useUi((s) => s.chatEpoch);
  return <ChatView key={epoch} shown={shown} />;
}

/** The side column's list of chats. */
export function ChatSideList() {
  return <ChatList />;
}
