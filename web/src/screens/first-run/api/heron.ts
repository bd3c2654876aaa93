// The earlier desktop edition's interface settings, merged once into the
// store where the user has set nothing, and the imported microphone matched
// by its label.
import { SETTINGS_PANES, SURFACES, type SettingsPane, type Surface, type UiFields, ui, useUi } from "../../../shell/store";
import { normalizeZoom } from "../../../shell/zoom";
import { type HeronSettings, invokeChecked } from "../../../shared/answers";
import { seedRemembered } from "../../../shared/models/models";

export const IMPORT_VERSION = 2;
const PROVIDER_ID = /^[a-z0-9][a-z0-9_]{0,39}$/;

const text = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v : null);

/** The store fields the earlier edition's settings change, given the store now. */
export function mergeHeron(s: UiFields, h: HeronSettings | null): Partial<UiFields> {
  const out: Partial<UiFields> = { heronImported: true, heronImportVersion: IMPORT_VERSION };
  if (!h) return out;
  const name = text(h.display_name);
  if (name && !s.displayNameOverride) out.displayNameOverride = name.trim();
  if (s.zoom === 1 && typeof h.ui_zoom === "number" && Number.isFinite(h.ui_zoom) && h.ui_zoom !== 1) out.zoom = normalizeZoom(h.ui_zoom);
  if (s.newsMarket === "india" && (h.news_market === "macro" || h.news_market === "risk")) out.newsMarket = h.news_market;
  if (h.news_show_thumbnails === false) out.newsThumbnails = false;
  const chat = text(h.chat_session_id);
  if (chat && !s.chatSessionId) out.chatSessionId = chat;
  const selected = h.selection === "home" ? "chat" : h.selection === "connections" || h.selection === "plugins" ? "settings" : h.selection;
  if (!s.heronImported && s.selection === "chat" && SURFACES.includes(selected as Surface)) {
    out.selection = selected as Surface;
  }
  if (!s.settingsPane) {
    const pane = h.selection === "plugins" || h.selection === "connections" ? h.selection : h.settings_pane;
    if (SETTINGS_PANES.includes(pane as SettingsPane)) out.settingsPane = pane as SettingsPane;
  }
  if (h.model_by_provider) {
    const models = { ...s.rememberedModels };
    let changed = false;
    for (const [provider, model] of Object.entries(h.model_by_provider)) {
      if (!PROVIDER_ID.test(provider) || (models[provider]?.length ?? 0) > 0 || !text(model)) continue;
      models[provider] = [(model as string).trim()];
      changed = true;
    }
    if (changed) out.rememberedModels = models;
  }
  const uid = text(h.audio_input_uid);
  if (!s.micDeviceId && uid && uid !== "system_default") {
    out.micImportNotice = true;
    out.micImportLabel = h.audio_input_name ?? null;
  }
  return out;
}

let running: Promise<void> | null = null;

/**
 * Runs the import once per page load while it is not finished for good;
 * every caller awaits the same run. A failure changes nothing, so the next
 * load tries again.
 */
export function runHeronImport(): Promise<void> {
  if (ui().heronImportVersion >= IMPORT_VERSION) return Promise.resolve();
  running ??= (async () => {
    let answer: HeronSettings | null;
    try {
      answer = await invokeChecked("heron_import");
    } catch {
      return;
    }
    if (answer?.model_by_provider) seedRemembered(answer.model_by_provider);
    useUi.setState(mergeHeron(ui(), answer));
  })();
  return running;
}

/** Forgets this load's run (tests). */
export function resetHeronImportForTests(): void {
  running = null;
}

// Imported microphone ------------------------------------------------------

export interface AudioInput {
  deviceId: string;
  label: string;
}

/** Compatibility composition, trimmed, a leading "Default -" removed, lower case. */
export const normaliseLabel = (label: string): string =>
  label
    .normalize("NFKC")
    .trim()
    .replace(/^Default\s*-\s*/i, "")
    .toLowerCase();

const SKIPPED_IDS = new Set(["", "default", "communications"]);

/** The one device whose label matches, or null when none or several do. */
export function matchMicrophone(label: string, devices: AudioInput[]): string | null {
  const wanted = normaliseLabel(label);
  const hits = devices.filter((d) => !SKIPPED_IDS.has(d.deviceId) && normaliseLabel(d.label) === wanted);
  return hits.length === 1 ? (hits[0]?.deviceId ?? null) : null;
}

/** The page's audio inputs, kept behind a small adapter so tests can stand in for it. */
export interface MediaDevicesAdapter {
  audioInputs(): Promise<AudioInput[]>;
  onChange(handler: () => void): () => void;
}

export const browserMediaDevices: MediaDevicesAdapter = {
  async audioInputs() {
    const media = navigator.mediaDevices;
    if (!media?.enumerateDevices) return [];
    const all = await media.enumerateDevices();
    return all.filter((d) => d.kind === "audioinput").map((d) => ({ deviceId: d.deviceId, label: d.label }));
  },
  onChange(handler) {
    const media = navigator.mediaDevices;
    if (!media?.addEventListener) return () => {};
    media.addEventListener("devicechange", handler);
    return () => media.removeEventListener("devicechange", handler);
  },
};

/** One matching pass: chooses the microphone when exactly one device matches. */
export async function matchImportedMicrophone(devices: MediaDevicesAdapter): Promise<void> {
  const s = ui();
  if (!s.micImportNotice || s.micDeviceId) return;
  let label = s.micImportLabel;
  if (!label) {
    try {
      label = (await invokeChecked("heron_import"))?.audio_input_name ?? null;
    } catch {
      return;
    }
    if (!label) return;
    useUi.setState({ micImportLabel: label });
  }
  const chosen = matchMicrophone(label, await devices.audioInputs());
  if (chosen && ui().micImportNotice && !ui().micDeviceId) ui().setMicDeviceId(chosen);
}

/**
 * Matches now and whenever the devices change, while a notice is pending;
 * answers the stop. The devices are followed only while it is pending:
 * listening for device changes starts the engine's media stack, which a page
 * with nothing to match does not need.
 */
export function watchImportedMicrophone(devices: MediaDevicesAdapter = browserMediaDevices): () => void {
  const run = () => void matchImportedMicrophone(devices).catch(() => {});
  let stopDevices: (() => void) | null = null;
  const follow = () => {
    const s = ui();
    const pending = s.micImportNotice && !s.micDeviceId;
    if (pending && !stopDevices) {
      stopDevices = devices.onChange(run);
      run();
    } else if (!pending && stopDevices) {
      stopDevices();
      stopDevices = null;
    }
  };
  follow();
  const stopStore = useUi.subscribe(follow);
  return () => {
    stopStore();
    stopDevices?.();
    stopDevices = null;
  };
}
