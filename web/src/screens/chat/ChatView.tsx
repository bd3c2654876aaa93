// The chat tab's main column: header with the chat title and the context
// meter, the transcript, the waiting line and the composer. One view lives
// for one value of the store's chat epoch; its parts are in ./view.
import { useUi } from "../../shell/store";
import { ChatList } from "./ChatList";
import { ChatMain } from "./view/ChatMain";
import { useConversation } from "./view/useConversation";
import "./chat.css";

function ChatView({ shown }: { shown: boolean }) {
  const conversation = useConversation();
  if (!conversation) return null;
  return <ChatMain conversation={conversation} shown={shown} />;
}

/** The chat tab's main column, rebuilt for every chat epoch. */
export function ChatDesk({ shown }: { shown: boolean }) {
  const epoch = useUi((s) => s.chatEpoch);
  return <ChatView key={epoch} shown={shown} />;
}

/** The side column's list of chats. */
export function ChatSideList() {
  return <ChatList />;
}
