import { beforeEach, describe, expect, it } from "vitest";
import { INITIAL, PERSISTED_FIELDS, UI_STORAGE_KEY, type UiFields, ui, useUi } from "../../src/shell/store";

// Written by the build before the store was split into parts (version 0),
// after a user chose the portfolio tab, a chat, zoom 1.2, the risk market,
// two providers' models, a microphone, no thumbnails, a display name and the
// plugins pane, with a finished import that brought its microphone along.
const SAVED_BY_0_2_18 =
  '{"state":{"selection":"portfolio","chatSessionId":"chat-41","zoom":1.2,"newsMarket":"risk","setupCompletedVersion":"0.2.18",' +
  '"rememberedModels":{"openai":["gpt-x","gpt-y"],"local":["llama"]},"micDeviceId":"mic-7","micImportNotice":true,' +
  '"micImportLabel":"USB mic","newsThumbnails":false,"displayNameOverride":"Asha","heronImported":true,"heronImportVersion":2,' +
  '"settingsPane":"plugins"},"version":0}';

const load = async (raw: string) => {
  localStorage.setItem(UI_STORAGE_KEY, raw);
  await useUi.persist.rehydrate();
  return ui();
};

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL });
});

describe("the saved record of earlier builds", () => {
  const saved = JSON.parse(SAVED_BY_0_2_18).state as Record<string, unknown>;

  it("names exactly the fields this build keeps, each away from its start value", () => {
    expect(Object.keys(saved).sort()).toEqual([...PERSISTED_FIELDS].sort());
    for (const field of PERSISTED_FIELDS) expect(saved[field], `${field} differs from the start`).not.toEqual(INITIAL[field]);
  });

  it("is read back field by field", async () => {
    const state = await load(SAVED_BY_0_2_18);
    for (const [field, value] of Object.entries(saved)) expect(state[field as keyof UiFields], field).toEqual(value);
    expect(state.lastWorkspaceItem, "the desk tab to return to follows the saved tab").toBe("portfolio");
  });

  it("is written back in the same layout, so an earlier build still reads it", async () => {
    await load(SAVED_BY_0_2_18);
    ui().zoomIn();
    const written = JSON.parse(localStorage.getItem(UI_STORAGE_KEY)!);
    expect(written.version).toBe(0);
    expect(written.state).toEqual({ ...saved, zoom: 1.3 });
  });

  const older: [name: string, state: Record<string, unknown>, want: Partial<UiFields>][] = [
    [
      "one news market for all and a setup finished by an import before version 2",
      { selection: "news", newsMarket: "all", setupCompletedVersion: "0.1.9", heronImported: true, heronImportVersion: 1 },
      { selection: "news", lastWorkspaceItem: "chat", newsMarket: "macro", setupCompletedVersion: null, heronImported: true, heronImportVersion: 1 },
    ],
    [
      "a record from before the microphone, thumbnails and panes were kept",
      { selection: "research", zoom: 0.9, setupCompletedVersion: "0.1.2" },
      { selection: "research", zoom: 0.9, setupCompletedVersion: "0.1.2", micDeviceId: null, micImportNotice: false, newsThumbnails: true, settingsPane: null, rememberedModels: {} },
    ],
    [
      "a setup finished without an import version",
      { setupCompletedVersion: "0.1.0", heronImported: false },
      { setupCompletedVersion: "0.1.0", heronImportVersion: 0 },
    ],
  ];
  it.each(older)("an older record: %s", async (name, state, want) => {
    const loaded = await load(JSON.stringify({ state, version: 0 }));
    for (const [field, value] of Object.entries(want)) expect(loaded[field as keyof UiFields], `${name}: ${field}`).toEqual(value);
  });
});
