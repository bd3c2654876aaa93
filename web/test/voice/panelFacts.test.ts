import { describe, expect, it } from "vitest";
import type { ActiveRun, Conn } from "../../src/shell/store";
import type { VoiceView } from "../../src/voice/engine";
import { panelFacts, type PanelFacts } from "../../src/voice/panel/panelFacts";
import type { SessionExtras } from "../../src/voice/session";
import { turnAnswerSchema } from "../../src/voice/api/schemas";
import { liveNotice, NO_LLM_TEXT, REFUSAL_ANSWERS, STARTING_TEXT } from "../../src/voice/texts";

const VIEW: VoiceView = {
  state: "idle",
  draft: "",
  captions: [],
  receipts: [],
  error: null,
  notice: null,
  timedOut: false,
  confirmation: null,
  answer: null,
  handled: [],
  turnRunning: false,
  applying: false,
  pulse: 0,
  sessionId: "s1",
};
const EXTRAS: SessionExtras = {
  localSpeech: false,
  keyMissing: false,
  llmKey: true,
  sessionFailed: false,
  sessionError: null,
  privacy: null,
  notice: null,
  level: 0,
  liveCaption: "",
  readAloud: false,
};
const REFUSAL = REFUSAL_ANSWERS[0] as string;
// The last answer, as the engine keeps it: with one quoted price, and with none.
const QUOTED = turnAnswerSchema.parse({
  ok: true,
  display_text: "INFY trades at 1,510.50.",
  data_points: [{ subject: "INFY", field: "last_price", value: 1510.5, unit: "INR", freshness: "delayed", source: "nse" }],
});
const UNQUOTED = turnAnswerSchema.parse({ ok: true, display_text: "The news wire is open." });
const STOCK_RUN: ActiveRun = { id: 1, kind: "stock", subject: "X", turns: 2 };
const KEY_LOCAL = liveNotice("missing_key", true);
const KEY_TYPED = liveNotice("missing_key", false);

interface Row {
  view?: Partial<VoiceView>;
  extras?: Partial<SessionExtras>;
  conn?: Conn;
  run?: ActiveRun | null;
  expect: Partial<PanelFacts>;
}

describe("what the voice panel shows", () => {
  const rows: Array<[string, Row]> = [
    ["a quiet connected panel", { expect: { phase: "idle", offline: false, errorLine: null, keyNote: null, refusalShown: false } }],
    ["not connected is offline and says the core is starting", { conn: "connecting", expect: { offline: true, errorLine: STARTING_TEXT } }],
    [
      "the newest assistant caption is the last answer",
      {
        view: { captions: [{ who: "assistant", text: "old" }, { who: "assistant", text: "new" }, { who: "user", text: "q" }] },
        expect: { lastAnswer: "new", refusalShown: false },
      },
    ],
    ["no assistant caption leaves the answer empty", { view: { captions: [{ who: "user", text: "q" }] }, expect: { lastAnswer: "" } }],
    [
      "a refusal answer becomes the error line and is marked shown",
      { view: { captions: [{ who: "user", text: "q" }, { who: "assistant", text: REFUSAL }] }, expect: { errorLine: REFUSAL, refusalShown: true } },
    ],
    [
      "an engine error outranks the refusal, which then stays a caption",
      { view: { error: "E", captions: [{ who: "assistant", text: REFUSAL }] }, expect: { phase: "error", errorLine: "E", refusalShown: false } },
    ],
    ["a failed session with no id shows its refusal", { view: { sessionId: null }, extras: { sessionFailed: true, sessionError: "R" }, expect: { errorLine: "R" } }],
    ["a session a turn made later hides the opening failure", { extras: { sessionFailed: true, sessionError: "R" }, expect: { errorLine: null } }],
    ["no model key", { extras: { llmKey: false }, expect: { errorLine: NO_LLM_TEXT } }],
    ["an unknown model key is not reported missing", { extras: { llmKey: null }, expect: { errorLine: null } }],
    ["local speech on", { extras: { localSpeech: true }, expect: { localSpeech: true, liveOn: false } }],
    ["live speech is on while a privacy note stands", { extras: { privacy: "P" }, expect: { liveOn: true } }],
    [
      "a missing live key with local speech: the local note, not repeated as the error line",
      { extras: { keyMissing: true, localSpeech: true, notice: KEY_LOCAL }, expect: { keyNote: KEY_LOCAL, errorLine: null } },
    ],
    [
      "a missing live key without local speech: the typed note",
      { extras: { keyMissing: true, localSpeech: false, notice: KEY_TYPED }, expect: { keyNote: KEY_TYPED, errorLine: null } },
    ],
    [
      "a different transport notice still shows beside the key note",
      { extras: { keyMissing: true, localSpeech: false, notice: "N" }, expect: { keyNote: KEY_TYPED, errorLine: "N" } },
    ],
    ["no key note before local speech is known", { extras: { keyMissing: true, localSpeech: null, notice: "N" }, expect: { keyNote: null, errorLine: "N" } }],
    ["no key note while live speech runs", { extras: { keyMissing: true, privacy: "P" }, expect: { keyNote: null } }],
    ["a pending confirmation", { view: { confirmation: { call_id: "c", action_id: "a", arguments: {} } as VoiceView["confirmation"] }, expect: { phase: "confirming" } }],
    ["thinking during a run is researching", { view: { state: "thinking" }, run: STOCK_RUN, expect: { phase: "researching" } }],
    ["thinking after an answer with data points is checking them", { view: { state: "thinking", answer: QUOTED }, expect: { phase: "verifying" } }],
    ["thinking after an answer without data points", { view: { state: "thinking", answer: UNQUOTED }, expect: { phase: "thinking" } }],
    ["a run outranks the last answer's data points", { view: { state: "thinking", answer: QUOTED }, run: STOCK_RUN, expect: { phase: "researching" } }],
    ["data points do not change a phase other than thinking", { view: { state: "speaking", answer: QUOTED }, expect: { phase: "speaking" } }],
  ];
  it.each(rows)("%s", (row, r) => {
    const facts = panelFacts({ ...VIEW, ...r.view }, { ...EXTRAS, ...r.extras }, r.conn ?? "connected", r.run ?? null);
    for (const [key, want] of Object.entries(r.expect)) {
      expect(facts[key as keyof PanelFacts], `${row}: ${key}`).toBe(want);
    }
  });
});
