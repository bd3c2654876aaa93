// The chat: the open session (kept across launches), its draft and the
// drafts of the others, the epoch that moves whenever another chat is put on
// screen, the switcher and the thinking mark.
import { selectSurface } from "./navigation";
import type { GetUi, SetUi, SlicePersistence } from "./slice";
import { nonBlank } from "./slice";

export interface ChatFields {
  chatThinking: boolean;
  chatDraft: string;
  chatSessionId: string | null;
  chatEpoch: number;
  chatDrafts: Record<string, string>;
  showChatSwitcher: boolean;
}
export interface ChatActions {
  setChatThinking(on: boolean): void;
  setChatDraft(text: string): void;
  setShowChatSwitcher(open: boolean): void;
  newChat(): void;
  openChatSession(id: string): void;
  adoptChatSession(id: string): void;
  forgetChatDraft(id: string | null): void;
  askAbout(symbol: string): void;
}

export const CHAT_INITIAL: ChatFields = {
  chatThinking: false,
  chatDraft: "",
  chatSessionId: null,
  chatEpoch: 0,
  chatDrafts: {},
  showChatSwitcher: false,
};

export const chatSlice = (set: SetUi, get: GetUi): ChatActions => {
  const switchChat = (id: string | null, adopt: boolean) => {
    const s = get();
    // Adopting names the chat that is already on screen: the view (and
    // its turn in flight) stays, so the epoch does not move.
    if (adopt) {
      const drafts = { ...s.chatDrafts };
      delete drafts[""];
      set({ chatDrafts: drafts, chatSessionId: id });
      return;
    }
    const drafts = { ...s.chatDrafts, [s.chatSessionId ?? ""]: s.chatDraft };
    const draft = drafts[id ?? ""] ?? "";
    set({ chatDrafts: drafts, chatSessionId: id, chatDraft: draft, chatEpoch: s.chatEpoch + 1, ...selectSurface("chat") });
  };
  return {
    setChatThinking: (chatThinking) => set({ chatThinking }),
    setChatDraft: (chatDraft) => set({ chatDraft }),
    setShowChatSwitcher: (showChatSwitcher) => set({ showChatSwitcher }),
    newChat: () => switchChat(null, false),
    openChatSession: (id) => {
      if (id === "" || id === get().chatSessionId) set(selectSurface("chat"));
      else switchChat(id, false);
    },
    adoptChatSession: (id) => switchChat(id, true),
    forgetChatDraft: (id) =>
      set((s) => {
        const drafts = { ...s.chatDrafts };
        delete drafts[id ?? ""];
        return { chatDrafts: drafts, ...(s.chatSessionId === id ? { chatDraft: "" } : {}) };
      }),
    askAbout: (symbol) => {
      if (symbol.trim() === "") return;
      set((s) => ({
        chatDraft: `Research ${symbol} against my current holdings.`,
        ...selectSurface("chat"),
        composerFocusToken: s.composerFocusToken + 1,
      }));
    },
  };
};

export const chatPersistence: SlicePersistence<"chatSessionId"> = {
  fields: ["chatSessionId"],
  read: (s) => ({ chatSessionId: nonBlank(s.chatSessionId) }),
};

export const chatSignedOut = (s: ChatFields): Partial<ChatFields> => ({
  chatDraft: "",
  chatSessionId: null,
  chatDrafts: {},
  showChatSwitcher: false,
  chatEpoch: s.chatEpoch + 1,
  chatThinking: false,
});
