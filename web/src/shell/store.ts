// The one interface store that every screen reads and writes, persisted in
// local storage under "tarnagent.ui" as {"state", "version": 0} with a
// field-by-field check when the page loads.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { normalizeZoom, stepZoom } from "./zoom";

export const DESK_TABS = ["research", "chat", "portfolio", "market"] as const;
export const SURFACES = [...DESK_TABS, "news", "settings"] as const;
export const SETTINGS_PANES = ["account", "models", "connections", "plugins", "preferences", "support"] as const;
export const NEWS_MARKETS = ["india", "macro", "risk"] as const;

export type DeskTab = (typeof DESK_TABS)[number];
export type ResearchMode = "stocks" | "ipos" | "system";
export type Surface = (typeof SURFACES)[number];
export type SettingsPane = (typeof SETTINGS_PANES)[number];
export type NewsMarket = (typeof NEWS_MARKETS)[number];
export type Phase = "launching" | "unpacked" | "sign-in" | "setup" | "onboarding" | "shell";
export type Conn = "disconnected" | "connecting" | "connected";
export type CoreState =
  | "stopped" | "starting" | "hydrating" | "ready" | "degraded" | "failed" | "crashed" | "restart-exhausted";

export interface ActiveRun {
  id: number;
  kind: "stock" | "ipo";
  subject: string;
  turns: number;
}
export interface MarketRun {
  id: string;
  trigger?: string;
}
export interface Session {
  email: string;
  provider: "google" | "apple" | "email";
  exp: number | null;
}

export const isDeskTab = (value: unknown): value is DeskTab => DESK_TABS.includes(value as DeskTab);

export interface UiFields {
  phase: Phase;
  selection: Surface;
  lastWorkspaceItem: DeskTab;
  hiddenSideColumns: DeskTab[];
  composerFocusToken: number;
  focusSymbol: string | null;
  workspace: Record<string, unknown>;
  sessionGeneration: number;
  signingOut: boolean;
  conn: Conn;
  coreState: CoreState | null;
  launchError: string | null;
  lastError: string | null;
  showPalette: boolean;
  chatThinking: boolean;
  runWaiting: boolean;
  voiceOpen: boolean;
  marketRun: MarketRun | null;
  marketOutcome: unknown;
  marketNew: boolean;
  zoom: number;
  activeRun: ActiveRun | null;
  runTicket: number;
  researchOpenSubject: string | null;
  ipoOpenOfferingID: string | null;
  researchMode: ResearchMode;
  settingsPane: SettingsPane | null;
  chatDraft: string;
  chatSessionId: string | null;
  chatEpoch: number;
  chatDrafts: Record<string, string>;
  showChatSwitcher: boolean;
  newsMarket: NewsMarket;
  newsUpdateTick: number;
  pendingNavigation: unknown;
  appleAvailable: boolean;
  session: Session | null;
  setupCompletedVersion: string | null;
  rememberedModels: Record<string, string[]>;
  pluginRearmError: string | null;
  displayNameOverride: string | null;
  micDeviceId: string | null;
  micImportNotice: boolean;
  micImportLabel: string | null;
  newsThumbnails: boolean;
  heronImported: boolean;
  heronImportVersion: number;
}

export const INITIAL: UiFields = {
  phase: "launching",
  selection: "chat",
  lastWorkspaceItem: "chat",
  hiddenSideColumns: [],
  composerFocusToken: 0,
  focusSymbol: null,
  workspace: {},
  sessionGeneration: 0,
  signingOut: false,
  conn: "disconnected",
  coreState: "stopped",
  launchError: null,
  lastError: null,
  showPalette: false,
  chatThinking: false,
  runWaiting: false,
  voiceOpen: false,
  marketRun: null,
  marketOutcome: null,
  marketNew: false,
  zoom: 1,
  activeRun: null,
  runTicket: 0,
  researchOpenSubject: null,
  ipoOpenOfferingID: null,
  researchMode: "stocks",
  settingsPane: null,
  chatDraft: "",
  chatSessionId: null,
  chatEpoch: 0,
  chatDrafts: {},
  showChatSwitcher: false,
  newsMarket: "india",
  newsUpdateTick: 0,
  pendingNavigation: null,
  appleAvailable: false,
  session: null,
  setupCompletedVersion: null,
  rememberedModels: {},
  pluginRearmError: null,
  displayNameOverride: null,
  micDeviceId: null,
  micImportNotice: false,
  micImportLabel: null,
  newsThumbnails: true,
  heronImported: false,
  heronImportVersion: 0,
};

export const PERSISTED_FIELDS = [
  "selection", "chatSessionId", "zoom", "newsMarket", "setupCompletedVersion", "rememberedModels", "micDeviceId",
  "micImportNotice", "micImportLabel", "newsThumbnails", "displayNameOverride", "heronImported", "heronImportVersion",
  "settingsPane",
] as const satisfies readonly (keyof UiFields)[];

const nonBlank = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);

/** The saved state merged over the initial one, each field checked on its own. */
export function mergePersisted(saved: unknown): Partial<UiFields> {
  const s = (saved && typeof saved === "object" ? saved : {}) as Record<string, unknown>;
  const selection = SURFACES.includes(s.selection as Surface) ? (s.selection as Surface) : INITIAL.selection;
  const heronImported = s.heronImported === true;
  const heronImportVersion = typeof s.heronImportVersion === "number" ? s.heronImportVersion : 0;
  const market = s.newsMarket === "all" ? "macro" : s.newsMarket;
  const models: Record<string, string[]> = {};
  if (s.rememberedModels && typeof s.rememberedModels === "object" && !Array.isArray(s.rememberedModels)) {
    for (const [provider, list] of Object.entries(s.rememberedModels)) {
      if (Array.isArray(list) && list.every((m) => typeof m === "string")) models[provider] = list as string[];
    }
  }
  return {
    selection,
    lastWorkspaceItem: isDeskTab(selection) ? selection : INITIAL.lastWorkspaceItem,
    zoom: typeof s.zoom === "number" && Number.isFinite(s.zoom) ? normalizeZoom(s.zoom) : INITIAL.zoom,
    newsMarket: NEWS_MARKETS.includes(market as NewsMarket) ? (market as NewsMarket) : "india",
    setupCompletedVersion:
      typeof s.setupCompletedVersion === "string" && !(heronImported && heronImportVersion < 2)
        ? s.setupCompletedVersion
        : null,
    chatSessionId: nonBlank(s.chatSessionId),
    displayNameOverride: nonBlank(s.displayNameOverride),
    micDeviceId: typeof s.micDeviceId === "string" && s.micDeviceId !== "" ? s.micDeviceId : null,
    micImportNotice: s.micImportNotice === true,
    heronImported,
    micImportLabel: typeof s.micImportLabel === "string" ? s.micImportLabel : null,
    newsThumbnails: typeof s.newsThumbnails === "boolean" ? s.newsThumbnails : true,
    heronImportVersion,
    settingsPane: SETTINGS_PANES.includes(s.settingsPane as SettingsPane) ? (s.settingsPane as SettingsPane) : null,
    rememberedModels: models,
  };
}

export interface UiActions {
  setPhase(phase: Phase): void;
  setError(text: string | null): void;
  setLaunchError(text: string | null): void;
  setShowPalette(open: boolean): void;
  setChatThinking(on: boolean): void;
  setRunWaiting(on: boolean): void;
  setVoiceOpen(open: boolean): void;
  setMarketRun(run: MarketRun | null): void;
  setMarketOutcome(outcome: unknown): void;
  setSettingsPane(pane: SettingsPane | null): void;
  setChatDraft(text: string): void;
  setShowChatSwitcher(open: boolean): void;
  setPendingNavigation(navigation: unknown): void;
  setAppleAvailable(on: boolean): void;
  setSigningOut(on: boolean): void;
  setSetupCompletedVersion(version: string | null): void;
  setPluginRearmError(text: string | null): void;
  setFocusSymbol(symbol: string | null): void;
  setResearchMode(mode: ResearchMode): void;
  openResearchSubject(subject: string | null): void;
  openIPO(id: string | null): void;
  selectNewsMarket(market: NewsMarket): void;
  setNewsThumbnails(on: boolean): void;
  select(surface: Surface): void;
  show(surface: Surface): void;
  returnToWorkspace(): void;
  toggleSideColumn(tab: DeskTab): void;
  focusComposer(): void;
  openResearchInRail(subject: string): void;
  askAbout(symbol: string): void;
  researchBack(): void;
  setWorkspace(key: string, value: unknown): void;
  setConn(conn: Conn, coreState?: CoreState): void;
  setMarketNew(flag: boolean): void;
  zoomIn(): void;
  zoomOut(): void;
  resetZoom(): void;
  claimRun(kind: "stock" | "ipo", subject: string): number | null;
  noteRunTurn(id: number, turns: number): void;
  releaseRun(id: number): void;
  retireRun(): void;
  takeRunTicket(): number;
  newChat(): void;
  openChatSession(id: string): void;
  adoptChatSession(id: string): void;
  forgetChatDraft(id: string | null): void;
  requestNewsUpdate(): void;
  consumePendingNavigation(): unknown;
  signIn(email: string, provider: Session["provider"], exp: number | null): void;
  setDisplayName(text: string): void;
  setMicDeviceId(id: string | null): void;
  rememberModel(provider: string, model: string): void;
  signOut(): void;
}

export type UiState = UiFields & UiActions;

export const UI_STORAGE_KEY = "tarnagent.ui";

export const useUi = create<UiState>()(
  persist(
    (set, get) => {
      const selectSurface = (surface: Surface): Partial<UiFields> =>
        isDeskTab(surface)
          ? { selection: surface, lastWorkspaceItem: surface, ...(surface === "market" ? { marketNew: false } : {}) }
          : { selection: surface };
      const switchChat = (id: string | null, adopt: boolean) => {
        const s = get();
        // Adopting names the chat that is already on screen: the view (and
        // its turn in flight) stays, so the epoch does not move.
        if (adopt) {
          const drafts = { ...s.chatDrafts };
          delete drafts[""];
          set({ chatDrafts: drafts, chatSessionId: id });
          return;
        }
        const drafts = { ...s.chatDrafts, [s.chatSessionId ?? ""]: s.chatDraft };
        const draft = drafts[id ?? ""] ?? "";
        set({ chatDrafts: drafts, chatSessionId: id, chatDraft: draft, chatEpoch: s.chatEpoch + 1, ...selectSurface("chat") });
      };
      return {
        ...INITIAL,
        setPhase: (phase) => set({ phase }),
        setError: (lastError) => set({ lastError }),
        setLaunchError: (launchError) => set({ launchError }),
        setShowPalette: (showPalette) => set({ showPalette }),
        setChatThinking: (chatThinking) => set({ chatThinking }),
        setRunWaiting: (runWaiting) => set({ runWaiting }),
        setVoiceOpen: (voiceOpen) => set({ voiceOpen }),
        setMarketRun: (marketRun) => set({ marketRun }),
        setMarketOutcome: (marketOutcome) => set({ marketOutcome }),
        setSettingsPane: (settingsPane) => set({ settingsPane }),
        setChatDraft: (chatDraft) => set({ chatDraft }),
        setShowChatSwitcher: (showChatSwitcher) => set({ showChatSwitcher }),
        setPendingNavigation: (pendingNavigation) => set({ pendingNavigation }),
        setAppleAvailable: (appleAvailable) => set({ appleAvailable }),
        setSigningOut: (signingOut) => set({ signingOut }),
        setSetupCompletedVersion: (setupCompletedVersion) => set({ setupCompletedVersion }),
        setPluginRearmError: (pluginRearmError) => set({ pluginRearmError }),
        setFocusSymbol: (focusSymbol) => set({ focusSymbol }),
        setResearchMode: (researchMode) => set({ researchMode }),
        openResearchSubject: (researchOpenSubject) => set({ researchOpenSubject }),
        openIPO: (ipoOpenOfferingID) => set({ ipoOpenOfferingID }),
        selectNewsMarket: (newsMarket) => set({ newsMarket }),
        setNewsThumbnails: (newsThumbnails) => set({ newsThumbnails }),
        select: (surface) => {
          if (get().selection !== surface) set(selectSurface(surface));
        },
        show: (surface) =>
          set((s) => ({
            ...selectSurface(surface),
            ...(surface === "chat" ? { composerFocusToken: s.composerFocusToken + 1 } : {}),
          })),
        returnToWorkspace: () => {
          const s = get();
          if (!isDeskTab(s.selection)) set(selectSurface(s.lastWorkspaceItem));
        },
        toggleSideColumn: (tab) =>
          set((s) => ({
            hiddenSideColumns: s.hiddenSideColumns.includes(tab)
              ? s.hiddenSideColumns.filter((t) => t !== tab)
              : [...s.hiddenSideColumns, tab],
          })),
        focusComposer: () => set((s) => ({ ...selectSurface("chat"), composerFocusToken: s.composerFocusToken + 1 })),
        openResearchInRail: (subject) =>
          set({ ...selectSurface("research"), researchMode: "stocks", researchOpenSubject: subject }),
        askAbout: (symbol) => {
          if (symbol.trim() === "") return;
          set((s) => ({
            chatDraft: `Research ${symbol} against my current holdings.`,
            ...selectSurface("chat"),
            composerFocusToken: s.composerFocusToken + 1,
          }));
        },
        researchBack: () => {
          const s = get();
          if (s.selection !== "research") return;
          set(s.researchMode === "stocks" ? { researchOpenSubject: null } : { ipoOpenOfferingID: null });
        },
        setWorkspace: (key, value) => set((s) => ({ workspace: { ...s.workspace, [key]: value } })),
        setConn: (conn, coreState) =>
          set({
            conn,
            coreState: coreState ?? (conn === "connected" ? "ready" : null),
            ...(conn === "connected" ? { launchError: null } : {}),
          }),
        setMarketNew: (flag) => {
          if (flag && get().selection === "market") return;
          set({ marketNew: flag });
        },
        zoomIn: () => set((s) => ({ zoom: stepZoom(s.zoom, 1) })),
        zoomOut: () => set((s) => ({ zoom: stepZoom(s.zoom, -1) })),
        resetZoom: () => set({ zoom: 1 }),
        claimRun: (kind, subject) => {
          const s = get();
          if (s.activeRun) return null;
          const id = s.runTicket + 1;
          set({ runTicket: id, activeRun: { id, kind, subject, turns: 0 } });
          return id;
        },
        noteRunTurn: (id, turns) => {
          const run = get().activeRun;
          if (run && run.id === id) set({ activeRun: { ...run, turns } });
        },
        releaseRun: (id) => {
          if (get().activeRun?.id === id) set({ activeRun: null });
        },
        retireRun: () => set((s) => ({ activeRun: null, runTicket: s.runTicket + 1 })),
        takeRunTicket: () => {
          const id = get().runTicket + 1;
          set({ runTicket: id });
          return id;
        },
        newChat: () => switchChat(null, false),
        openChatSession: (id) => {
          if (id === "" || id === get().chatSessionId) set(selectSurface("chat"));
          else switchChat(id, false);
        },
        adoptChatSession: (id) => switchChat(id, true),
        forgetChatDraft: (id) =>
          set((s) => {
            const drafts = { ...s.chatDrafts };
            delete drafts[id ?? ""];
            return { chatDrafts: drafts, ...(s.chatSessionId === id ? { chatDraft: "" } : {}) };
          }),
        requestNewsUpdate: () => set((s) => ({ newsUpdateTick: s.newsUpdateTick + 1 })),
        consumePendingNavigation: () => {
          const navigation = get().pendingNavigation;
          set({ pendingNavigation: null });
          return navigation;
        },
        signIn: (email, provider, exp) => set({ session: { email, provider, exp } }),
        setDisplayName: (text) => set({ displayNameOverride: text.trim() === "" ? null : text.trim() }),
        setMicDeviceId: (micDeviceId) => set({ micDeviceId, micImportNotice: false, micImportLabel: null }),
        rememberModel: (provider, model) =>
          set((s) => {
            const known = s.rememberedModels[provider] ?? [];
            if (known.includes(model)) return {};
            return { rememberedModels: { ...s.rememberedModels, [provider]: [...known, model] } };
          }),
        signOut: () =>
          set((s) => ({
            session: null,
            phase: "sign-in",
            conn: "disconnected",
            coreState: "stopped",
            sessionGeneration: s.sessionGeneration + 1,
            workspace: {},
            chatDraft: "",
            focusSymbol: null,
            chatSessionId: null,
            chatDrafts: {},
            showChatSwitcher: false,
            chatEpoch: s.chatEpoch + 1,
            researchOpenSubject: null,
            ipoOpenOfferingID: null,
            pendingNavigation: null,
            showPalette: false,
            activeRun: null,
            runTicket: s.runTicket + 1,
            chatThinking: false,
            runWaiting: false,
            voiceOpen: false,
            hiddenSideColumns: [],
            marketRun: null,
            marketOutcome: null,
            marketNew: false,
            lastError: null,
            launchError: null,
            displayNameOverride: null,
            pluginRearmError: null,
          })),
      };
    },
    {
      name: UI_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: (s) => Object.fromEntries(PERSISTED_FIELDS.map((k) => [k, s[k]])) as Partial<UiState>,
      merge: (saved, current) => ({ ...current, ...mergePersisted(saved) }),
    },
  ),
);

/** The store outside components. */
export const ui = () => useUi.getState();
