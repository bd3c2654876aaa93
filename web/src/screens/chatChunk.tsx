// The chat chunk: the chat tab's main column and its list of chats, loaded
// when the chat tab is first shown (with the Markdown renderer).
export { ChatDesk, ChatSideList } from "./chat/ChatView";
