// The message field with its send/stop button, the history menu and the
// notices that belong to it.
import { useEffect, useLayoutEffect, useRef } from "react";
import { ui, useUi } from "../../../shell/store";
import { RowMenu } from "../../../shared/parts";
import type { ChatConversation, ChatSnapshot } from "../session";
import { BUSY_NOTICE, COMPOSER_NAME, COMPOSER_PLACEHOLDER, FOOTNOTE, FOOTNOTE_CLEAR } from "../texts";

export function Composer({ snap, conversation, onClearAsked }: { snap: ChatSnapshot; conversation: ChatConversation; onClearAsked(): void }) {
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
