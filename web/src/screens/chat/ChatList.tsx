// The list of earlier chats (the side column and the switcher): search,
// rows with their age, and each row's Rename and Delete.
import { useState } from "react";
import { ui, useUi } from "../../shell/store";
import { WindowedList } from "../../shared/kit/WindowedList";
import { toMillis } from "../../shared/kit/format";
import { ConfirmDialog, Dialog, DialogButtons, RowMenu } from "../../shared/parts";
import { chatAge, displayTitle } from "./model";
import { useChatSessions } from "./api/reads";
import type { ChatSession } from "./api/schemas";
import { useDeleteChat, useRenameChat } from "./api/writes";
import {
  DELETE_BODY,
  DELETE_CONFIRM,
  DELETE_TITLE,
  LIST_EMPTY,
  NEW_CHAT_TITLE,
  RENAME_TITLE,
  SEARCH_CHATS,
  listNoMatch,
} from "./texts";

// Failures of the list's actions show where the user writes: the open chat
// view's composer notice.
let composerNotice: ((text: string) => void) | null = null;
export function setComposerNoticeSink(sink: ((text: string) => void) | null): void {
  composerNotice = sink;
}
const showFailure = (reason: unknown) => {
  const text = reason instanceof Error ? reason.message : String(reason);
  if (composerNotice) composerNotice(text);
  else ui().setError(text);
};

export const startNewChat = () => {
  const s = ui();
  s.setShowChatSwitcher(false);
  s.newChat();
  ui().focusComposer();
};

function SessionRow({ session, now, onRename, onDelete }: { session: ChatSession; now: number; onRename(): void; onDelete(): void }) {
  const open = useUi((s) => s.chatSessionId === session.id);
  const title = displayTitle(session.title);
  const updated = session.updated_ts ?? session.created_ts;
  return (
    <div
      className={`chat-row${open ? " chat-row--open" : ""}`}
      onContextMenu={(e) => {
        e.preventDefault();
        (e.currentTarget.querySelector(".row-menu button") as HTMLButtonElement | null)?.click();
      }}
    >
      <button
        type="button"
        className="chat-row__open"
        aria-current={open ? "true" : undefined}
        onClick={() => {
          ui().setShowChatSwitcher(false);
          ui().openChatSession(session.id);
        }}
      >
        <span className="chat-row__title"><bdi>{title}</bdi></span>
        {(session.preview ?? "").trim() !== "" && <span className="chat-row__preview muted"><bdi>{(session.preview ?? "").trim()}</bdi></span>}
        {typeof updated === "number" && <span className="chat-row__age muted">{chatAge(toMillis(updated), now)}</span>}
      </button>
      <RowMenu
        label={`Actions for ${title}`}
        items={[
          { label: "Rename…", run: onRename },
          { label: "Delete…", run: onDelete },
        ]}
      />
    </div>
  );
}

function RenameDialog({ session, onClose }: { session: ChatSession; onClose(): void }) {
  const rename = useRenameChat();
  const [title, setTitle] = useState((session.title ?? "").trim());
  const submit = () => {
    if (title.trim() === "") return;
    onClose();
    rename.mutateAsync({ id: session.id, title: title.trim() }).catch(showFailure);
  };
  return (
    <Dialog title={RENAME_TITLE} onClose={onClose}>
      <form
        className="dialog__form"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <label className="dialog__field">
          <span>Title</span>
          <input value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <DialogButtons onCancel={onClose}>
          <button type="submit" className="button--primary" disabled={title.trim() === ""}>
            Rename
          </button>
        </DialogButtons>
      </form>
    </Dialog>
  );
}

/** The list itself, with its search field and the dialogs of its rows. */
export function ChatList({ label = "Chats" }: { label?: string }) {
  const sessions = useChatSessions();
  const deleteChat = useDeleteChat();
  const [search, setSearch] = useState("");
  const [renaming, setRenaming] = useState<ChatSession | null>(null);
  const [deleting, setDeleting] = useState<ChatSession | null>(null);
  const all = sessions.data ?? [];
  const needle = search.trim().toLowerCase();
  const rows = needle === ""
    ? all
    : all.filter((s) => displayTitle(s.title).toLowerCase().includes(needle) || (s.preview ?? "").toLowerCase().includes(needle));
  const now = Date.now();
  const remove = (session: ChatSession) => {
    setDeleting(null);
    deleteChat
      .mutateAsync(session.id)
      .then(() => {
        ui().forgetChatDraft(session.id);
        if (ui().chatSessionId === session.id) startNewChat();
      })
      .catch(showFailure);
  };
  return (
    <div className="chat-list">
      <div className="chat-list__head">
        <h2 className="chat-list__title">{label}</h2>
        <button type="button" onClick={startNewChat}>
          {NEW_CHAT_TITLE}
        </button>
      </div>
      <input
        type="search"
        className="chat-list__search"
        placeholder={SEARCH_CHATS}
        aria-label={SEARCH_CHATS}
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      {all.length === 0 ? (
        <p className="muted chat-list__empty">{LIST_EMPTY}</p>
      ) : rows.length === 0 ? (
        <p className="muted chat-list__empty">{listNoMatch(search.trim())}</p>
      ) : (
        <WindowedList
          items={rows}
          keyOf={(s) => s.id}
          estimate={64}
          label={label}
          className="chat-list__rows"
          renderItem={(s) => (
            <SessionRow session={s} now={now} onRename={() => setRenaming(s)} onDelete={() => setDeleting(s)} />
          )}
        />
      )}
      {renaming && <RenameDialog session={renaming} onClose={() => setRenaming(null)} />}
      {deleting && (
        <ConfirmDialog
          title={DELETE_TITLE}
          body={DELETE_BODY}
          action={DELETE_CONFIRM}
          onCancel={() => setDeleting(null)}
          onConfirm={() => remove(deleting)}
        />
      )}
    </div>
  );
}
