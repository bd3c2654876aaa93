// The pane's fixed wording, shared by its parts and read by tests.
export const MODELS_TEXT = {
  voiceSaved: "Gemini Live key saved. Tarn voice will connect on next voice session.",
  voiceEmpty: "Paste a Gemini API key first.",
  clipboard: "The clipboard could not be read here. Paste into the field instead.",
  keysStay: "Keys stay in the vault when you switch, so moving between these costs one click.",
  // Settings' own, shorter wording than the setup screen's; it is both the
  // field's hint and the refusal of an address off this computer.
  loopbackOnly: "Loopback only — 127.0.0.1, localhost, or ::1.",
} as const;

export const VOICE_MODEL = "gemini-3.5-transcribe-live";
