// What an empty chat shows: a greeting and a few questions to start from.
import { ui } from "../../../shell/store";
import { EMPTY_HEADING, EMPTY_LEDE, STARTERS, STARTERS_HEADING } from "../texts";

export function EmptyChat() {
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
