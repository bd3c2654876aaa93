// Every sentence the chat shows, in one place.
export const ENGINE_UNAVAILABLE_SEND =
  "The engine is unavailable. Your message is saved here; send it when the engine reconnects.";
export const WAIT_FOR_REPLY = "Wait for the current reply or stop it before sending another message.";
export const CLEARING_SEND = "History is being cleared. Your new message is saved here; send it when clearing finishes.";
export const BUSY_NOTICE = "The core is still finishing the previous request — retry in a moment.";
export const ASSISTANT_REPLIED = "Assistant replied.";
export const STOPPED = "Stopped";
export const STOPPED_ANNOUNCED = "Stopped.";
export const ENGINE_UNAVAILABLE_CLEAR = "The engine is unavailable. Your chat has been kept.";
export const WAIT_BEFORE_CLEAR = "Wait for the current chat operation to finish before clearing history.";
export const REPLY_TOO_LONG = "No reply arrived in time. Try again.";
export const COPY_TOO_LONG = "Copy took too long. Try again when the core is ready.";
export const CLEAR_TITLE = "Clear this chat?";
export const CLEAR_BODY = "This session's messages are deleted. Facts, flags and dossiers are untouched.";
export const CLEAR_CONFIRM = "Clear chat";
export const DELETE_TITLE = "Delete this chat?";
export const DELETE_BODY = "This session is removed from your chats. Facts, flags and dossiers are untouched.";
export const DELETE_CONFIRM = "Delete chat";
export const RENAME_TITLE = "Rename chat";
export const NEW_CHAT_TITLE = "New chat";
export const UNKNOWN_CHAT_TITLE = "Chat";
export const THINKING = "Thinking";
export const EMPTY_HEADING = "Where should we begin?";
export const EMPTY_LEDE = "Holdings, allocation, and risk. Dossiers live on Research. AI output is research-only.";
export const STARTERS_HEADING = "Try a research question";
export const COMPOSER_PLACEHOLDER = "Ask about your holdings, allocation or risk";
export const COMPOSER_NAME = "Message Tarn";
export const FOOTNOTE = "AI output is research and assessment, not advice. Tarnagent never places an order.";
export const FOOTNOTE_CLEAR = "/clear starts a new session";
export const LIST_EMPTY = "No previous chats. Your first message starts one.";
export const listNoMatch = (text: string) => `No chat matches “${text}”`;
export const SEARCH_CHATS = "Search chats";
export const LOAD_OLDER = "Load older messages";
export const SESSION_CONCERNS = "Session concerns";
export const COPIED = "Copied";

export const STARTERS: readonly { prompt: string; hint: string }[] = [
  { prompt: "How is my portfolio allocated?", hint: "Weights by sector and asset class" },
  { prompt: "Which holdings are furthest from cost?", hint: "Unrealised gain and loss, ranked" },
  { prompt: "Explain the current risk indicators", hint: "What is flagged, and on what evidence" },
  { prompt: "What moved my biggest position today?", hint: "Price move against sector and index" },
  { prompt: "Summarise this week's news for my holdings", hint: "From the wire already gathered" },
  { prompt: "Where am I most concentrated, and how uncertain is that?", hint: "Concentration with its caveats" },
];
