// The chat tab's reads.
import { useQuery } from "@tanstack/react-query";
import { callChecked } from "../../../shell/bridge";
import { useUi } from "../../../shell/store";
import { CHAT_KEYS } from "./keys";
import { ChatSessionsAnswer, ChatStateAnswer } from "./schemas";

/** The chats the core keeps, newest first (kept 15 s). */
export function useChatSessions() {
  const connected = useUi((s) => s.conn === "connected");
  const generation = useUi((s) => s.sessionGeneration);
  return useQuery({
    queryKey: [...CHAT_KEYS.sessions, generation],
    queryFn: async ({ signal }) => {
      const { data } = await callChecked(ChatSessionsAnswer, "chat.sessions", { signal });
      return [...data.sessions].sort((a, b) => (b.updated_ts ?? 0) - (a.updated_ts ?? 0));
    },
    enabled: connected,
    staleTime: 15_000,
  });
}

/** The core's state while the chat is shown, read every 2 s. */
export function useChatState(enabled: boolean) {
  return useQuery({
    queryKey: CHAT_KEYS.state,
    queryFn: async ({ signal }) => (await callChecked(ChatStateAnswer, "state.get", { signal })).data,
    enabled,
    refetchInterval: 2000,
  });
}
