// The one action other surfaces may ask of the chat: clearing the chat that
// is open. The chat view registers it while it exists (it alone knows whether
// a turn is running or the core is reachable); voice asks for it by name.
export type ChatClearAction = () => Promise<boolean>;

let registered: ChatClearAction | null = null;

export const CHAT_CLEAR_UNAVAILABLE =
  "Chat is busy or offline. Open Chat and try again after the current turn finishes.";

// Registers `action` as the chat's clear action; the returned function takes it
// back, and only if it is still the one registered (a newer view may have
// replaced it meanwhile).
export function registerChatClear(action: ChatClearAction): () => void {
  registered = action;
  return () => {
    if (registered === action) registered = null;
  };
}

// Runs the registered clear action. Answers null when it cleared the chat,
// else the sentence to show (no view registered, or the view declined).
export async function clearChatThroughView(): Promise<string | null> {
  const action = registered;
  if (!action) return CHAT_CLEAR_UNAVAILABLE;
  try {
    return (await action()) ? null : CHAT_CLEAR_UNAVAILABLE;
  } catch {
    return CHAT_CLEAR_UNAVAILABLE;
  }
}
