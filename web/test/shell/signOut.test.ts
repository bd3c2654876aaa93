import { beforeEach, describe, expect, it } from "vitest";
import { INITIAL, type UiFields, ui, useUi } from "../../src/shell/store";

// Every field set away from its start value (numbers 7, booleans flipped,
// everything else a text), then signed out: what the store before its split
// into parts left in each field it reset. Every other field is kept.
const RESET: [field: keyof UiFields, after: unknown][] = [
  ["phase", "sign-in"], ["hiddenSideColumns", []], ["focusSymbol", null], ["workspace", {}], ["sessionGeneration", 8],
  ["conn", "disconnected"], ["coreState", "stopped"], ["launchError", null], ["lastError", null], ["showPalette", false],
  ["chatThinking", false], ["runWaiting", false], ["voiceOpen", false], ["marketRun", null], ["marketOutcome", null],
  ["marketNew", false], ["activeRun", null], ["runTicket", 8], ["researchOpenSubject", null], ["ipoOpenOfferingID", null],
  ["chatDraft", ""], ["chatSessionId", null], ["chatEpoch", 8], ["chatDrafts", {}], ["showChatSwitcher", false],
  ["pendingNavigation", null], ["session", null], ["pluginRearmError", null], ["displayNameOverride", null],
];

const odd = (): Record<string, unknown> =>
  Object.fromEntries(Object.entries(INITIAL).map(([k, v]) => [k, typeof v === "number" ? 7 : typeof v === "boolean" ? !v : `x-${k}`]));

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL });
});

describe("signing out across the store's parts", () => {
  it.each(RESET)("resets %s", (field, after) => {
    useUi.setState(odd() as Partial<UiFields>);
    ui().signOut();
    expect(ui()[field], field).toEqual(after);
  });

  it("keeps every other field", () => {
    const before = odd();
    useUi.setState(before as Partial<UiFields>);
    ui().signOut();
    const reset = new Set<string>(RESET.map(([field]) => field));
    for (const field of Object.keys(INITIAL).filter((k) => !reset.has(k))) {
      expect(ui()[field as keyof UiFields], field).toEqual(before[field]);
    }
  });
});
