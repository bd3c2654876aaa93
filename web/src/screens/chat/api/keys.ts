// The chat tab's cached reads, by key.
export const CHAT_KEYS = {
  /** The chat list; the sign-in generation is appended so one account never sees another's list. */
  sessions: ["chat", "sessions"] as const,
  /** The core's concerns and the context budget, as the chat shows them. */
  state: ["chat", "state"] as const,
};
