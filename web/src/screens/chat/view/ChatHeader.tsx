// The column's header: the chat title (which opens the chat switcher), a
// "New" button when the side list is hidden, and the context meter.
import { type RefObject, useRef } from "react";
import { ui, useUi } from "../../../shell/store";
import { useLayer } from "../../../shared/layers";
import { useChatSessions } from "../api/reads";
import { ChatList, startNewChat } from "../ChatList";
import { contextMeter, displayTitle } from "../model";
import type { ChatSnapshot } from "../session";
import { NEW_CHAT_TITLE, UNKNOWN_CHAT_TITLE } from "../texts";

function ContextMeterView({ snap }: { snap: ChatSnapshot }) {
  const meter = contextMeter(snap.context);
  if (!meter) return null;
  return (
    <div className="chat-meter" data-tip={meter.description}>
      <div className="chat-meter__bar" role="meter" aria-valuemin={0} aria-valuemax={1} aria-valuenow={meter.fill} aria-label={meter.description}>
        <div className="chat-meter__fill" style={{ width: `${meter.fill * 100}%` }} />
      </div>
      <span className="chat-meter__label">{meter.label}</span>
      {meter.flag && <span className="badge">{meter.flag}</span>}
    </div>
  );
}

function Switcher({ opener }: { opener: RefObject<HTMLButtonElement | null> }) {
  const sessions = useChatSessions();
  const box = useRef<HTMLDivElement>(null);
  useLayer(
    () => {
      ui().setShowChatSwitcher(false);
      opener.current?.focus();
    },
    true,
    box,
  );
  return (
    <div ref={box} className="chat-switcher" role="dialog" aria-label="Chats">
      <ChatList label={`Chats (${sessions.data?.length ?? 0})`} />
    </div>
  );
}

export function ChatHeader({ snap }: { snap: ChatSnapshot }) {
  const id = useUi((s) => s.chatSessionId);
  const sideHidden = useUi((s) => s.hiddenSideColumns.includes("chat"));
  const switcher = useUi((s) => s.showChatSwitcher);
  const sessions = useChatSessions();
  const opener = useRef<HTMLButtonElement>(null);
  const title = id === null ? NEW_CHAT_TITLE : (() => {
    const found = sessions.data?.find((s) => s.id === id);
    return found ? displayTitle(found.title) : UNKNOWN_CHAT_TITLE;
  })();
  return (
    <header className="chat-header">
      <button ref={opener} type="button" className="chat-header__title" aria-expanded={switcher} onClick={() => ui().setShowChatSwitcher(!switcher)}>
        <bdi>{title}</bdi>
      </button>
      {sideHidden && (
        <button type="button" onClick={startNewChat}>
          New
        </button>
      )}
      <ContextMeterView snap={snap} />
      {switcher && <Switcher opener={opener} />}
    </header>
  );
}
