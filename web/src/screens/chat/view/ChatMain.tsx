// The column for one live conversation: header, transcript or greeting,
// waiting line, status and concerns, composer, and the clear confirmation.
import { useEffect, useState, useSyncExternalStore } from "react";
import { ui, useUi } from "../../../shell/store";
import { ConfirmDialog } from "../../../shared/parts";
import { useChatState } from "../api/reads";
import type { ChatConversation } from "../session";
import { CLEAR_BODY, CLEAR_CONFIRM, CLEAR_TITLE, SESSION_CONCERNS } from "../texts";
import { ChatHeader } from "./ChatHeader";
import { Composer } from "./Composer";
import { EmptyChat } from "./EmptyChat";
import { Transcript } from "./Transcript";
import { WaitingLine } from "./WaitingLine";

export function ChatMain({ conversation, shown }: { conversation: ChatConversation; shown: boolean }) {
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
