// The pane's fixed wording, shared by its parts and read by tests.
export const MODELS_TEXT = {
  voiceSaved: "Gemini Live key saved. Tarn voice will connect on next voice session.",
  voiceEmpty: "Paste a Gemini API key first.",
  clipboard: "The clipboard could not be read here. Paste into the field instead.",
  keysStay: "Keys stay in the vault when you switch, so moving between these costs one click.",
} as const;

export const VOICE_MODEL = "gemini-3.5-transcribe-live";
