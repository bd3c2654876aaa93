// The version the interface shows: "…" until `bootstrap` answers, then the
// app's version and build; an accepted update state also sets it.
import { create } from "zustand";

export interface AppVersion {
  version: string;
  build: string | number | null;
  set(version: string, build: string | number | null): void;
}

export const useAppVersion = create<AppVersion>()((set) => ({
  version: "…",
  build: null,
  set: (version, build) => set({ version, build }),
}));
