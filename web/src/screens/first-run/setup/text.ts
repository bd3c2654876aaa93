// The setup screen's words, shared by its pieces.
export const SETUP_TEXT = {
  above: "Research markets with evidence, indicators, scenarios, and risk. AI output is research-only.",
  title: "Connect a model",
  captionSignIn:
    "Sign in with your ChatGPT subscription. Codex manages your sign-in credentials locally and uses them to authenticate with OpenAI.",
  captionKey: "Bring your own key. It is saved in this computer's credential vault and used to authenticate with your selected provider.",
  provider: "Provider",
  more: "More…",
  less: "Less",
  others: "Other providers",
  model: "Model",
  loopback: "Loopback URL",
  apiKey: "API key",
  showKey: "Show API key",
  hideKey: "Hide API key",
  getKey: "Get a key from ",
  optional: "Broker venues and the Telegram gateway are optional and live in Settings — set them up whenever you like.",
  launch: "Launch Tarn Agent",
  back: "Back to Settings",
} as const;
