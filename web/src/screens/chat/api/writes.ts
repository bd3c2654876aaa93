// The chat tab's writes. Renaming or deleting a chat marks the chat list
// stale when the write settles, failed or not: a refused delete may still
// have removed the chat.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { callChecked } from "../../../shell/bridge";
import type { ChatDeps } from "../session";
import { CHAT_KEYS } from "./keys";
import { ChatOkAnswer } from "./schemas";

function useSessionsWrite<A>(write: (args: A) => Promise<unknown>) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: write,
    onSettled: () => void client.invalidateQueries({ queryKey: CHAT_KEYS.sessions }),
  });
}

export const useRenameChat = () =>
  useSessionsWrite(({ id, title }: { id: string; title: string }) => callChecked(ChatOkAnswer, "chat.sessionRename", { body: { id, title } }));

export const useDeleteChat = () => useSessionsWrite((id: string) => callChecked(ChatOkAnswer, "chat.sessionDelete", { query: { id } }));

/** The conversation's way to the core, and the reads its turns make stale. */
export type ConversationCalls = Pick<ChatDeps, "call" | "sessionsStale" | "stateStale">;

export function useConversationCalls(): ConversationCalls {
  const client = useQueryClient();
  return useMemo(
    () => ({
      call: async (schema, operation, call) => (await callChecked(schema, operation, call)).data,
      sessionsStale: () => void client.invalidateQueries({ queryKey: CHAT_KEYS.sessions }),
      stateStale: () => void client.invalidateQueries({ queryKey: CHAT_KEYS.state }),
    }),
    [client],
  );
}
