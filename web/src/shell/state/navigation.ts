// Where the user is: the surface on screen (kept across launches), the last
// desk tab to return to, hidden side columns, the composer's focus requests,
// the symbol in focus, per-surface workspace values, the palette, a
// navigation waiting for the shell, and the last error shown.
import type { UiFields } from "../store";
import type { GetUi, SetUi, SlicePersistence } from "./slice";

export const DESK_TABS = ["research", "chat", "portfolio", "market"] as const;
export const SURFACES = [...DESK_TABS, "news", "settings"] as const;
export type DeskTab = (typeof DESK_TABS)[number];
export type Surface = (typeof SURFACES)[number];

export const isDeskTab = (value: unknown): value is DeskTab => DESK_TABS.includes(value as DeskTab);

export interface NavigationFields {
  selection: Surface;
  lastWorkspaceItem: DeskTab;
  hiddenSideColumns: DeskTab[];
  composerFocusToken: number;
  focusSymbol: string | null;
  workspace: Record<string, unknown>;
  showPalette: boolean;
  pendingNavigation: unknown;
  lastError: string | null;
}
export interface NavigationActions {
  setError(text: string | null): void;
  setShowPalette(open: boolean): void;
  setPendingNavigation(navigation: unknown): void;
  setFocusSymbol(symbol: string | null): void;
  select(surface: Surface): void;
  show(surface: Surface): void;
  returnToWorkspace(): void;
  toggleSideColumn(tab: DeskTab): void;
  focusComposer(): void;
  setWorkspace(key: string, value: unknown): void;
  consumePendingNavigation(): unknown;
}

export const NAVIGATION_INITIAL: NavigationFields = {
  selection: "chat",
  lastWorkspaceItem: "chat",
  hiddenSideColumns: [],
  composerFocusToken: 0,
  focusSymbol: null,
  workspace: {},
  showPalette: false,
  pendingNavigation: null,
  lastError: null,
};

/** The fields that choosing `surface` sets: a desk tab is remembered, and the market tab seen. */
export const selectSurface = (surface: Surface): Partial<UiFields> =>
  isDeskTab(surface)
    ? { selection: surface, lastWorkspaceItem: surface, ...(surface === "market" ? { marketNew: false } : {}) }
    : { selection: surface };

export const navigationSlice = (set: SetUi, get: GetUi): NavigationActions => ({
  setError: (lastError) => set({ lastError }),
  setShowPalette: (showPalette) => set({ showPalette }),
  setPendingNavigation: (pendingNavigation) => set({ pendingNavigation }),
  setFocusSymbol: (focusSymbol) => set({ focusSymbol }),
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
      hiddenSideColumns: s.hiddenSideColumns.includes(tab) ? s.hiddenSideColumns.filter((t) => t !== tab) : [...s.hiddenSideColumns, tab],
    })),
  focusComposer: () => set((s) => ({ ...selectSurface("chat"), composerFocusToken: s.composerFocusToken + 1 })),
  setWorkspace: (key, value) => set((s) => ({ workspace: { ...s.workspace, [key]: value } })),
  consumePendingNavigation: () => {
    const navigation = get().pendingNavigation;
    set({ pendingNavigation: null });
    return navigation;
  },
});

export const navigationPersistence: SlicePersistence<"selection"> = {
  fields: ["selection"],
  read: (s) => {
    const selection = SURFACES.includes(s.selection as Surface) ? (s.selection as Surface) : NAVIGATION_INITIAL.selection;
    return { selection, lastWorkspaceItem: isDeskTab(selection) ? selection : NAVIGATION_INITIAL.lastWorkspaceItem };
  },
};

export const navigationSignedOut = (): Partial<NavigationFields> => ({
  workspace: {},
  focusSymbol: null,
  pendingNavigation: null,
  showPalette: false,
  hiddenSideColumns: [],
  lastError: null,
});
