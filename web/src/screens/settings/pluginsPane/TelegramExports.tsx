// The Telegram exports section: the export folder, which chats feed research,
// and which groups the user vouches for. A read that failed says why, with a retry.
import { useState } from "react";
import { ConfirmDialog, OutcomeNote, Section, Switch, useActions } from "../../../shared/parts";
import { failureText } from "../../../shared/schemas";
import { chatLine, chatName, htmlExportsLine, ocrLine, spaced } from "../api/connections";
import { useTelegramSet, useTelegramState } from "../api/pluginCalls";
import { PLUGINS_TEXT } from "./text";

export function TelegramExports({ connected }: { connected: boolean }) {
  const state = useTelegramState(connected);
  const telegramSet = useTelegramSet();
  const { busy, outcome, run } = useActions();
  const [folder, setFolder] = useState<string | null>(null);
  const [vouching, setVouching] = useState<{ chat_id: string | number; name: string } | null>(null);
  const change = (body: Record<string, unknown>) =>
    run(async () => {
      await telegramSet.mutateAsync(body);
      return null;
    });
  const s = state.data;
  const now = Math.floor(Date.now() / 1000);
  const ocr = s?.ocr === "tesseract";
  return (
    <Section title="Telegram exports" note="Tarnagent never signs in to Telegram. It reads the exports you make." testId="telegram">
      {!connected ? (
        <p className="muted">{PLUGINS_TEXT.offline}</p>
      ) : !s && state.isError ? (
        <div className="row">
          <p className="error" role="alert">
            {failureText(state.error)}
          </p>
          <button type="button" disabled={state.isFetching} onClick={() => void state.refetch()}>
            Retry
          </button>
        </div>
      ) : !s ? (
        <p className="muted">Loading…</p>
      ) : !s.ok ? (
        <p className="error" role="alert">
          Couldn't read the exports: {spaced(s.error ?? "unknown")}.
        </p>
      ) : (
        <>
          {folder === null ? (
            <div className="row row--spread">
              <span className="mono">{s.folder || "No folder set"}</span>
              <button type="button" disabled={busy} onClick={() => setFolder(s.folder ?? "")}>
                Change…
              </button>
            </div>
          ) : (
            <div className="row">
              <input
                aria-label="Export folder"
                placeholder="Folder with your Telegram Desktop exports"
                value={folder}
                onChange={(e) => setFolder(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void change({ folder }).then(() => setFolder(null));
                  if (e.key === "Escape") {
                    e.preventDefault();
                    e.stopPropagation();
                    setFolder(null);
                  }
                }}
              />
              <button type="button" onClick={() => void change({ folder }).then(() => setFolder(null))}>
                Save
              </button>
              <button type="button" onClick={() => setFolder(null)}>
                Cancel
              </button>
            </div>
          )}
          {s.folder_missing && <p className="settings-notice">This folder wasn't found. Export a chat into it, or choose the folder your exports are in.</p>}
          <ul className="settings-rows">
            {(s.chats ?? []).map((chat) => (
              <li key={String(chat.chat_id)} className="settings-row">
                <div className="stack">
                  <strong>{chatName(chat)}</strong>
                  <span className="muted">{chatLine(chat, now, ocr)}</span>
                </div>
                <span className="muted">Use in research</span>
                <Switch
                  label={`Use in research: ${chatName(chat)}`}
                  on={chat.enabled === true}
                  disabled={busy}
                  onChange={(on) => void change({ chats: [{ chat_id: chat.chat_id, enabled: on }] })}
                />
                <span className="muted">I vouch for this group</span>
                <Switch
                  label={`I vouch for this group: ${chatName(chat)}`}
                  on={chat.vouched === true}
                  disabled={busy}
                  onChange={(on) =>
                    on ? setVouching({ chat_id: chat.chat_id, name: chatName(chat) }) : void change({ chats: [{ chat_id: chat.chat_id, vouched: false }] })
                  }
                />
              </li>
            ))}
          </ul>
          {(s.html_exports ?? 0) > 0 && <p className="settings-notice">{htmlExportsLine(s.html_exports ?? 0)}</p>}
          <details>
            <summary>How to export</summary>
            <ol>
              <li>In Telegram Desktop, open the group's ⋯ menu → Export chat history.</li>
              <li>Set Format to JSON, turn Photos on, and set From to 3 days ago.</li>
              <li>Click Export. It takes about 30 seconds per group.</li>
            </ol>
          </details>
          <p className="muted">{ocrLine(s.ocr)}</p>
          {(s.gaps ?? []).length > 0 && (
            <ul className="plain muted">
              {(s.gaps ?? []).map((g) => (
                <li key={g}>{g}</li>
              ))}
            </ul>
          )}
        </>
      )}
      <OutcomeNote outcome={outcome} />
      {vouching && (
        <ConfirmDialog
          title={`Vouch for ${vouching.name}?`}
          body="Posts from this group will count as evidence, like a news article. You take responsibility for its accuracy."
          action="Confirm"
          tone="primary"
          onCancel={() => setVouching(null)}
          onConfirm={() => {
            const chat = vouching;
            setVouching(null);
            void change({ chats: [{ chat_id: chat.chat_id, vouched: true }] });
          }}
        />
      )}
    </Section>
  );
}
