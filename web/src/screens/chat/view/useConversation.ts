// One conversation per mounted view: built from the api calls, wired to the
// shell's clear command and the list's composer notices, torn down on unmount.
import { useEffect, useState } from "react";
import { announce } from "../../../shell/announcer";
import { registerChatClear } from "../../../shell/chatClear";
import { copyText } from "../../../shell/clipboard";
import { nextRequestId } from "../../../shell/requestIds";
import { ui } from "../../../shell/store";
import { useConversationCalls } from "../api/writes";
import { setComposerNoticeSink } from "../ChatList";
import { type ChatDeps, ChatConversation } from "../session";

export function useConversation(): ChatConversation | null {
  const calls = useConversationCalls();
  const [conversation, setConversation] = useState<ChatConversation | null>(null);
  useEffect(() => {
    const deps: ChatDeps = {
      ...calls,
      copy: copyText,
      announce,
      now: () => Date.now(),
      uuid: () => crypto.randomUUID(),
      nextRequestId,
      showError: (text) => ui().setError(text),
    };
    const c = new ChatConversation(deps);
    setConversation(c);
    void c.start();
    const unregister = registerChatClear(c.clear);
    setComposerNoticeSink((text) => c.setNotice(text));
    return () => {
      unregister();
      setComposerNoticeSink(null);
      c.dispose();
    };
  }, [calls]);
  return conversation;
}
