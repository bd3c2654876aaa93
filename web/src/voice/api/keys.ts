// Voice's cached reads, by key.
export const VOICE_KEYS = {
  /** The core's state as voice opened with it (whether a model key is set). */
  state: ["voice", "state.get"] as const,
};
