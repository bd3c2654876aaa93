// One message in the transcript, with its time and the actions on it.
import { copyText } from "../../../shell/clipboard";
import { useUi } from "../../../shell/store";
import { CopyButton, RowMenu } from "../../../shared/parts";
import { Markdown } from "../../../shared/markdown/Markdown";
import { type Turn, chatTime } from "../model";
import type { ChatConversation, ChatSnapshot } from "../session";
import { ROLE_LABELS } from "./turns";

export function TurnRow({ turn, question, snap, conversation, now }: { turn: Turn; question: string | null; snap: ChatSnapshot; conversation: ChatConversation; now: number }) {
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
      <div className="chat-turn__body">{turn.role === "assistant" ? <Markdown text={turn.content} /> : <p className="chat-turn__text"><bdi>{turn.content}</bdi></p>}</div>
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
