import { describe, expect, it } from "vitest";
import { TIMEOUT_TEXT, type VoiceState } from "../../src/voice/engine";
import { captionLine, dataPointLine, errorLine, type ErrorLineInput, orbScale, orbTicks, type Phase, phaseOf, PHASE_WORDS } from "../../src/voice/presence";
import { NO_LLM_TEXT, REFUSAL_ANSWERS, STARTING_TEXT } from "../../src/voice/texts";

describe("the presence", () => {
  const rows: Array<[string, VoiceState, boolean, boolean, "stock" | "ipo" | null, number, Phase]> = [
    ["an error wins", "thinking", true, true, "stock", 2, "error"],
    ["then a pending confirmation", "listening", false, true, null, 0, "confirming"],
    ["idle", "idle", false, false, null, 0, "idle"],
    ["thinking during a run", "thinking", false, false, "ipo", 3, "researching"],
    ["thinking with data points", "thinking", false, false, null, 2, "verifying"],
    ["plain thinking", "thinking", false, false, null, 0, "thinking"],
    ["speaking", "speaking", false, false, "stock", 0, "speaking"],
    ["connecting", "connecting", false, false, null, 0, "connecting"],
  ];
  it.each(rows)("%s", (row, state, error, confirming, runKind, dataPoints, phase) => {
    expect(phaseOf({ state, error, confirming, runKind, dataPoints }), row).toBe(phase);
  });

  it("scales, ticks and captions by phase", () => {
    expect(orbScale("listening", 0.5, 0)).toBeCloseTo(1.09, 6);
    expect(orbScale("speaking", 1, 1)).toBeCloseTo(1.08, 6);
    expect(orbScale("idle", 1, 1)).toBe(1.02);
    expect(orbTicks("verifying", 7, 0)).toEqual([4, 4]);
    expect(orbTicks("researching", 0, 5)).toEqual([9, 5]);
    expect(orbTicks("listening", 3, 3)).toEqual([0, 0]);
    expect(captionLine("transcribing", "show inf", "Earlier answer")).toBe("show inf");
    expect(captionLine("listening", "show inf", "Earlier answer")).toBe("Earlier answer");
    expect(captionLine("confirming", "", "")).toBe(PHASE_WORDS.confirming);
  });
});

describe("the error line", () => {
  const none: ErrorLineInput = { error: null, offline: false, sessionFailed: false, noLlm: false, timedOut: false, answer: "", transportNotice: null };
  const rows: Array<[string, Partial<ErrorLineInput>, string | null]> = [
    ["nothing stands", {}, null],
    ["an error first", { error: "E", offline: true, noLlm: true, timedOut: true, transportNotice: "N" }, "E"],
    ["offline", { offline: true, noLlm: true }, STARTING_TEXT],
    ["no session", { sessionFailed: true, timedOut: true }, STARTING_TEXT],
    ["no session, refused", { sessionFailed: true, sessionError: "Voice mode is turned off.", noLlm: true }, "Voice mode is turned off."],
    ["offline outranks the refusal", { offline: true, sessionFailed: true, sessionError: "Voice mode is turned off." }, STARTING_TEXT],
    ["no model key", { noLlm: true, timedOut: true }, NO_LLM_TEXT],
    ["the time-out", { timedOut: true, answer: REFUSAL_ANSWERS[1]! }, TIMEOUT_TEXT],
    ["a refusal answer", { answer: REFUSAL_ANSWERS[0]!, transportNotice: "N" }, REFUSAL_ANSWERS[0]!],
    ["an ordinary answer is no error", { answer: "Fine.", transportNotice: "N" }, "N"],
  ];
  it.each(rows)("%s", (row, patch, text) => {
    expect(errorLine({ ...none, ...patch }), row).toBe(text);
  });

  it.each([
    ["last price leaves the field out", { subject: "INFY", field: "last_price", value: 1510.5, unit: "INR", freshness: "realtime", source: "nse" }, "INFY 1510.5 INR · live · nse"],
    ["a missing value", { subject: "TCS", field: "pe", value: null, unit: "", freshness: "odd", source: "" }, "TCS pe — · unavailable"],
  ])("data point: %s", (row, point, line) => {
    expect(dataPointLine(point), row).toBe(line);
  });
});
