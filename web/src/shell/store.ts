// The one interface store that every screen reads and writes, composed of
// one part per feature (web/src/shell/state/). It is persisted in local
// storage under "tarnagent.ui" as {"state", "version": 0}: each part names
// the fields it keeps and checks each one on its own when the page loads, so
// a record written by any earlier build is read field by field.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { CHAT_INITIAL, type ChatActions, type ChatFields, chatPersistence, chatSignedOut, chatSlice } from "./state/chat";
import { MARKET_INITIAL, type MarketActions, type MarketFields, marketSignedOut, marketSlice } from "./state/market";
import {
  NAVIGATION_INITIAL,
  type NavigationActions,
  type NavigationFields,
  navigationPersistence,
  navigationSignedOut,
  navigationSlice,
} from "./state/navigation";
import { NEWS_INITIAL, type NewsActions, type NewsFields, newsPersistence, newsSlice } from "./state/news";
import { RESEARCH_INITIAL, type ResearchActions, type ResearchFields, researchSignedOut, researchSlice } from "./state/research";
import { SESSION_INITIAL, type SessionActions, type SessionFields, sessionPersistence, sessionSignedOut, sessionSlice } from "./state/session";
import { SETTINGS_INITIAL, type SettingsActions, type SettingsFields, settingsPersistence, settingsSignedOut, settingsSlice } from "./state/settings";
import type { Saved } from "./state/slice";
import { VOICE_INITIAL, type VoiceActions, type VoiceFields, voicePersistence, voiceSignedOut, voiceSlice } from "./state/voice";
import { ZOOM_INITIAL, type ZoomActions, type ZoomFields, zoomPersistence, zoomSlice } from "./state/zoom";

export { type MarketRun } from "./state/market";
export { DESK_TABS, type DeskTab, isDeskTab, type Surface, SURFACES } from "./state/navigation";
export { NEWS_MARKETS, type NewsMarket } from "./state/news";
export { type ActiveRun, type ResearchMode } from "./state/research";
export { type Conn, type CoreState, type Phase, type Session } from "./state/session";
export { SETTINGS_PANES, type SettingsPane } from "./state/settings";

export interface UiFields
  extends NavigationFields, SessionFields, ChatFields, ResearchFields, MarketFields, NewsFields, VoiceFields, SettingsFields, ZoomFields {}

export interface UiActions
  extends NavigationActions, SessionActions, ChatActions, ResearchActions, MarketActions, NewsActions, VoiceActions, SettingsActions, ZoomActions {
  signOut(): void;
}

export type UiState = UiFields & UiActions;

export const INITIAL: UiFields = {
  ...NAVIGATION_INITIAL,
  ...SESSION_INITIAL,
  ...CHAT_INITIAL,
  ...RESEARCH_INITIAL,
  ...MARKET_INITIAL,
  ...NEWS_INITIAL,
  ...VOICE_INITIAL,
  ...SETTINGS_INITIAL,
  ...ZOOM_INITIAL,
};

const PERSISTENCE = [navigationPersistence, chatPersistence, zoomPersistence, newsPersistence, sessionPersistence, voicePersistence, settingsPersistence] as const;

export const PERSISTED_FIELDS: readonly (keyof UiFields)[] = PERSISTENCE.flatMap((p) => p.fields);

/** The saved state merged over the initial one, each field checked on its own by the part that keeps it. */
export function mergePersisted(saved: unknown): Partial<UiFields> {
  const s: Saved = saved && typeof saved === "object" ? (saved as Saved) : {};
  return Object.assign({}, ...PERSISTENCE.map((p) => p.read(s))) as Partial<UiFields>;
}

/** Everything a sign-out resets, part by part; what is kept across launches stays unless a part says otherwise. */
const signedOut = (s: UiFields): Partial<UiFields> => ({
  ...navigationSignedOut(),
  ...sessionSignedOut(s),
  ...chatSignedOut(s),
  ...researchSignedOut(s),
  ...marketSignedOut(),
  ...voiceSignedOut(),
  ...settingsSignedOut(),
});

export const UI_STORAGE_KEY = "tarnagent.ui";

export const useUi = create<UiState>()(
  persist(
    (set, get) => ({
      ...INITIAL,
      ...navigationSlice(set, get),
      ...sessionSlice(set),
      ...chatSlice(set, get),
      ...researchSlice(set, get),
      ...marketSlice(set, get),
      ...newsSlice(set),
      ...voiceSlice(set),
      ...settingsSlice(set),
      ...zoomSlice(set),
      signOut: () => set(signedOut),
    }),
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
