import { beforeEach, describe, expect, it, vi } from "vitest";
import { INTERFACE_EVENTS, interfaceEventsFor, recordInterfaceEvent } from "../../src/shell/interfaceEvents";
import { nextRequestId } from "../../src/shell/requestIds";
import { INITIAL, UI_STORAGE_KEY, mergePersisted, ui, useUi } from "../../src/shell/store";
import { normalizeZoom, stepZoom } from "../../src/shell/zoom";
import { installFakeHost, settle } from "../../test-support/host";

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL });
});

describe("the saved state merged on load", () => {
  const cases: [name: string, saved: unknown, expected: Record<string, unknown>][] = [
    ["nothing saved", undefined, { selection: "chat", lastWorkspaceItem: "chat", zoom: 1, newsMarket: "india" }],
    ["an unknown surface", { selection: "home" }, { selection: "chat", lastWorkspaceItem: "chat" }],
    ["a desk tab", { selection: "portfolio" }, { selection: "portfolio", lastWorkspaceItem: "portfolio" }],
    ["settings keeps the initial desk tab", { selection: "settings" }, { selection: "settings", lastWorkspaceItem: "chat" }],
    ["zoom above the range", { zoom: 5 }, { zoom: 2.0 }],
    ["zoom below the range", { zoom: 0.1 }, { zoom: 0.8 }],
    ["zoom rounded", { zoom: 1.26 }, { zoom: 1.3 }],
    ["zoom not a number", { zoom: "1.5" }, { zoom: 1 }],
    ["zoom infinite", { zoom: Infinity }, { zoom: 1 }],
    ["news market all", { newsMarket: "all" }, { newsMarket: "macro" }],
    ["news market unknown", { newsMarket: "us" }, { newsMarket: "india" }],
    ["setup version kept", { setupCompletedVersion: "0.2.0" }, { setupCompletedVersion: "0.2.0" }],
    [
      "setup version dropped after an old heron import",
      { setupCompletedVersion: "0.2.0", heronImported: true, heronImportVersion: 1 },
      { setupCompletedVersion: null, heronImported: true, heronImportVersion: 1 },
    ],
    [
      "setup version kept after a current heron import",
      { setupCompletedVersion: "0.2.0", heronImported: true, heronImportVersion: 2 },
      { setupCompletedVersion: "0.2.0" },
    ],
    [
      "setup version kept when the import flag is not exactly true",
      { setupCompletedVersion: "0.2.0", heronImported: "yes", heronImportVersion: 0 },
      { setupCompletedVersion: "0.2.0", heronImported: false },
    ],
    [
      "remembered models keep only lists of texts",
      { rememberedModels: { a: ["m1", "m2"], b: "m3", c: ["m4", 5], d: [] } },
      { rememberedModels: { a: ["m1", "m2"], d: [] } },
    ],
    ["remembered models not an object", { rememberedModels: ["x"] }, { rememberedModels: {} }],
    ["unknown settings pane", { settingsPane: "billing" }, { settingsPane: null }],
    ["known settings pane", { settingsPane: "plugins" }, { settingsPane: "plugins" }],
    ["blank chat session and display name", { chatSessionId: "  ", displayNameOverride: "" }, { chatSessionId: null, displayNameOverride: null }],
    ["microphone: empty id, notice not exactly true", { micDeviceId: "", micImportNotice: 1 }, { micDeviceId: null, micImportNotice: false }],
    ["microphone: an id that is not text", { micDeviceId: 7 }, { micDeviceId: null }],
    ["microphone: a label that is not text", { micImportNotice: true, micImportLabel: ["USB mic"] }, { micImportNotice: true, micImportLabel: null }],
    ["thumbnails not a boolean", { newsThumbnails: "no" }, { newsThumbnails: true }],
  ];
  it.each(cases)("%s", (name, saved, expected) => {
    const merged = mergePersisted(saved);
    for (const [field, value] of Object.entries(expected)) {
      expect(merged[field as keyof typeof merged], `${name}: ${field}`).toEqual(value);
    }
  });

  it("reads the stored form back through the store and saves only the listed fields", async () => {
    localStorage.setItem(UI_STORAGE_KEY, JSON.stringify({ state: { selection: "home", zoom: 5, newsMarket: "all" }, version: 0 }));
    await useUi.persist.rehydrate();
    expect([ui().selection, ui().zoom, ui().newsMarket]).toEqual(["chat", 2, "macro"]);
    ui().zoomOut();
    const saved = JSON.parse(localStorage.getItem(UI_STORAGE_KEY)!);
    expect(saved.version).toBe(0);
    expect(Object.keys(saved.state).sort()).toEqual(
      [
        "chatSessionId", "displayNameOverride", "heronImportVersion", "heronImported", "micDeviceId", "micImportLabel",
        "micImportNotice", "newsMarket", "newsThumbnails", "rememberedModels", "selection", "settingsPane",
        "setupCompletedVersion", "zoom",
      ].sort(),
    );
    expect(saved.state.zoom).toBe(1.9);
  });
});

describe("store actions", () => {
  it("signOut resets the signed-in fields and bumps the three counters", () => {
    const s = ui();
    s.signIn("a@b.c", "google", null);
    s.setConn("connected", "ready");
    s.show("market");
    s.claimRun("stock", "INFY");
    s.setChatDraft("draft");
    s.setWorkspace("k", 1);
    s.setError("boom");
    s.setLaunchError("down");
    s.setVoiceOpen(true);
    s.toggleSideColumn("chat");
    s.setDisplayName(" Me ");
    s.setPluginRearmError("x");
    s.setSetupCompletedVersion("0.2.0");
    const before = { ...ui() };
    ui().signOut();
    const after = ui();
    expect(after.sessionGeneration).toBe(before.sessionGeneration + 1);
    expect(after.chatEpoch).toBe(before.chatEpoch + 1);
    expect(after.runTicket).toBe(before.runTicket + 1);
    expect(after).toMatchObject({
      session: null, phase: "sign-in", conn: "disconnected", coreState: "stopped", workspace: {}, chatDraft: "",
      activeRun: null, voiceOpen: false, hiddenSideColumns: [], lastError: null, launchError: null,
      displayNameOverride: null, pluginRearmError: null,
    });
    // Not a signed-in field: kept.
    expect(after.setupCompletedVersion).toBe("0.2.0");
    expect(after.selection).toBe("market");
  });

  it("setConn without a state: ready only for connected; connected clears the launch error", () => {
    ui().setLaunchError("down");
    ui().setConn("connecting");
    expect([ui().coreState, ui().launchError]).toEqual([null, "down"]);
    ui().setConn("connected");
    expect([ui().coreState, ui().launchError]).toEqual(["ready", null]);
  });

  it("a run is claimed once; turns and release act only on the active id", () => {
    const id = ui().claimRun("stock", "INFY")!;
    expect(ui().claimRun("ipo", "X")).toBeNull();
    ui().noteRunTurn(id + 1, 5);
    ui().noteRunTurn(id, 3);
    expect(ui().activeRun).toEqual({ id, kind: "stock", subject: "INFY", turns: 3 });
    ui().releaseRun(id + 1);
    expect(ui().activeRun).not.toBeNull();
    ui().releaseRun(id);
    expect(ui().activeRun).toBeNull();
  });
});

describe("chat switching", () => {
  it("newChat, openChatSession and adoptChatSession move drafts and the epoch as each should", () => {
    const s = ui();
    s.setChatDraft("unsaved words");
    const e0 = ui().chatEpoch;
    // Adopting names the chat on screen: same epoch, same draft, the empty id's draft dropped.
    s.adoptChatSession("c1");
    expect([ui().chatSessionId, ui().chatEpoch, ui().chatDraft, "" in ui().chatDrafts]).toEqual(["c1", e0, "unsaved words", false]);
    // Opening the chat that is open only shows the tab.
    s.select("portfolio");
    s.openChatSession("c1");
    expect([ui().selection, ui().chatEpoch]).toEqual(["chat", e0]);
    s.openChatSession("c2");
    expect([ui().chatSessionId, ui().chatEpoch, ui().chatDraft, ui().chatDrafts.c1]).toEqual(["c2", e0 + 1, "", "unsaved words"]);
    s.openChatSession("c1");
    expect([ui().chatDraft, ui().chatEpoch]).toEqual(["unsaved words", e0 + 2]);
    s.newChat();
    expect([ui().chatSessionId, ui().chatDraft, ui().chatEpoch]).toEqual([null, "", e0 + 3]);
  });
});

describe("zoom", () => {
  const cases: [name: string, value: unknown, normal: number][] = [
    ["one", 1, 1],
    ["1.95 rounds to 2.0", 1.95, 2],
    ["above", 2.3, 2],
    ["below", 0.5, 0.8],
    ["rounding down", 1.04, 1],
    ["NaN", NaN, 1],
    ["infinite", -Infinity, 1],
    ["a text", "1.2", 1],
  ];
  it.each(cases)("normalized: %s", (name, value, normal) => expect(normalizeZoom(value), name).toBe(normal));

  it("steps: in from a stored 1.95 gives 2.0; clamps at both ends; no float drift", () => {
    expect(stepZoom(1.95, 1)).toBe(2);
    expect(stepZoom(2, 1)).toBe(2);
    expect(stepZoom(0.8, -1)).toBe(0.8);
    let z = 1;
    for (let i = 0; i < 3; i++) z = stepZoom(z, 1);
    expect(z).toBe(1.3);
    useUi.setState({ zoom: 1.95 });
    ui().zoomIn();
    expect(ui().zoom).toBe(2);
  });
});

describe("request ids", () => {
  it("stay strictly increasing with the clock frozen and then set back", () => {
    vi.useFakeTimers({ now: new Date("2025-03-01T10:00:00Z") });
    try {
      const first = nextRequestId();
      expect(first).toBeGreaterThanOrEqual(Date.parse("2025-03-01T10:00:00Z") * 1000);
      expect(nextRequestId()).toBe(first + 1);
      vi.setSystemTime(new Date("2025-02-01T10:00:00Z"));
      expect(nextRequestId()).toBe(first + 2);
      vi.setSystemTime(new Date("2025-04-01T10:00:00Z"));
      expect(nextRequestId()).toBe(Date.parse("2025-04-01T10:00:00Z") * 1000);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("interface events", () => {
  it("has the 35 ids; only those reach diagnostics_event, never phase.unpacked", async () => {
    expect(INTERFACE_EVENTS.size).toBe(35);
    const host = installFakeHost({ answers: { diagnostics_event: null } });
    for (const id of ["nav.chat", "phase.unpacked", "phase.shell", "nav.home", "ui.error"]) recordInterfaceEvent(id);
    await settle();
    expect(host.calls.map((c: { args: unknown }) => c.args)).toEqual([
      { event: "nav.chat" },
      { event: "phase.shell" },
      { event: "ui.error" },
    ]);
  });

  it("a failed diagnostics_event is ignored", async () => {
    installFakeHost({ handlers: { diagnostics_event: () => Promise.reject("diagnostics_event is not available yet.") } });
    expect(() => recordInterfaceEvent("nav.chat")).not.toThrow();
    await settle();
  });

  it("each store change records what changed", () => {
    const base = { selection: "chat", settingsPane: null, phase: "shell", voiceOpen: false, newsUpdateTick: 0, lastError: null };
    expect(interfaceEventsFor(base, { ...base, selection: "news", phase: "unpacked" })).toEqual(["nav.news", "phase.unpacked"]);
    expect(interfaceEventsFor(base, { ...base, settingsPane: "models", voiceOpen: true })).toEqual(["settings.models", "voice.open"]);
    expect(interfaceEventsFor({ ...base, lastError: "x" }, { ...base, lastError: null, newsUpdateTick: 1 })).toEqual(["news.refresh"]);
    expect(interfaceEventsFor(base, { ...base, lastError: "boom" })).toEqual(["ui.error"]);
  });
});
