// Settings: the open pane, the models remembered per provider (both kept
// across launches) and the last plugin re-arm failure.
import type { SetUi, SlicePersistence } from "./slice";

export const SETTINGS_PANES = ["account", "models", "connections", "plugins", "preferences", "support"] as const;
export type SettingsPane = (typeof SETTINGS_PANES)[number];

export interface SettingsFields {
  settingsPane: SettingsPane | null;
  rememberedModels: Record<string, string[]>;
  pluginRearmError: string | null;
}
export interface SettingsActions {
  setSettingsPane(pane: SettingsPane | null): void;
  setPluginRearmError(text: string | null): void;
  rememberModel(provider: string, model: string): void;
}

export const SETTINGS_INITIAL: SettingsFields = { settingsPane: null, rememberedModels: {}, pluginRearmError: null };

export const settingsSlice = (set: SetUi): SettingsActions => ({
  setSettingsPane: (settingsPane) => set({ settingsPane }),
  setPluginRearmError: (pluginRearmError) => set({ pluginRearmError }),
  rememberModel: (provider, model) =>
    set((s) => {
      const known = s.rememberedModels[provider] ?? [];
      if (known.includes(model)) return {};
      return { rememberedModels: { ...s.rememberedModels, [provider]: [...known, model] } };
    }),
});

export const settingsPersistence: SlicePersistence<"settingsPane" | "rememberedModels"> = {
  fields: ["rememberedModels", "settingsPane"],
  read: (s) => {
    const models: Record<string, string[]> = {};
    if (s.rememberedModels && typeof s.rememberedModels === "object" && !Array.isArray(s.rememberedModels)) {
      for (const [provider, list] of Object.entries(s.rememberedModels)) {
        if (Array.isArray(list) && list.every((m) => typeof m === "string")) models[provider] = list as string[];
      }
    }
    return {
      settingsPane: SETTINGS_PANES.includes(s.settingsPane as SettingsPane) ? (s.settingsPane as SettingsPane) : null,
      rememberedModels: models,
    };
  },
};

export const settingsSignedOut = (): Partial<SettingsFields> => ({ pluginRearmError: null });
