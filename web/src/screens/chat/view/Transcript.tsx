// The scrolling transcript: long chats render only the rows near the view,
// and each chat keeps its reading position across tabs and chat switches.
import { useLayoutEffect, useRef, useState } from "react";
import { useUi } from "../../../shell/store";
import { type Turn, WINDOW_FROM, daySeparator, estimateTurnHeight, startsDay, transcriptWindow } from "../model";
import type { ChatConversation, ChatSnapshot } from "../session";
import { LOAD_OLDER } from "../texts";
import { TurnRow } from "./TurnRow";
import { questionBefore } from "./turns";

// Each chat's scroll position, by sign-in generation and chat id, for the
// life of the page: a chat shown again opens where it was left.
const scrollPositions = new Map<string, number>();

export function Transcript({ snap, conversation, shown }: { snap: ChatSnapshot; conversation: ChatConversation; shown: boolean }) {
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
