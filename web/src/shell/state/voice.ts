// The voice overlay's visibility and the chosen microphone, with the notice
// about a microphone taken over from an import; the microphone fields are
// kept across launches.
import type { SetUi, SlicePersistence } from "./slice";

export interface VoiceFields {
  voiceOpen: boolean;
  micDeviceId: string | null;
  micImportNotice: boolean;
  micImportLabel: string | null;
}
export interface VoiceActions {
  setVoiceOpen(open: boolean): void;
  setMicDeviceId(id: string | null): void;
}

export const VOICE_INITIAL: VoiceFields = { voiceOpen: false, micDeviceId: null, micImportNotice: false, micImportLabel: null };

export const voiceSlice = (set: SetUi): VoiceActions => ({
  setVoiceOpen: (voiceOpen) => set({ voiceOpen }),
  // A microphone the user chose ends the import notice.
  setMicDeviceId: (micDeviceId) => set({ micDeviceId, micImportNotice: false, micImportLabel: null }),
});

export const voicePersistence: SlicePersistence<"micDeviceId" | "micImportNotice" | "micImportLabel"> = {
  fields: ["micDeviceId", "micImportNotice", "micImportLabel"],
  read: (s) => ({
    micDeviceId: typeof s.micDeviceId === "string" && s.micDeviceId !== "" ? s.micDeviceId : null,
    micImportNotice: s.micImportNotice === true,
    micImportLabel: typeof s.micImportLabel === "string" ? s.micImportLabel : null,
  }),
};

export const voiceSignedOut = (): Partial<VoiceFields> => ({ voiceOpen: false });
