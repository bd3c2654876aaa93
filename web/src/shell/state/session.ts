// The signed-in session and the launch around it: the phase, the link to the
// core, the account's display name, the finished setup version and the
// import that may have stood in for setup (these last four kept across
// launches).
import type { SetUi, Saved, SlicePersistence } from "./slice";
import { nonBlank } from "./slice";

export type Phase = "launching" | "unpacked" | "sign-in" | "setup" | "onboarding" | "shell";
export type Conn = "disconnected" | "connecting" | "connected";
export type CoreState = "stopped" | "starting" | "hydrating" | "ready" | "degraded" | "failed" | "crashed" | "restart-exhausted";

export interface Session {
  email: string;
  provider: "google" | "apple" | "email";
  exp: number | null;
}

export interface SessionFields {
  phase: Phase;
  session: Session | null;
  sessionGeneration: number;
  signingOut: boolean;
  conn: Conn;
  coreState: CoreState | null;
  launchError: string | null;
  appleAvailable: boolean;
  setupCompletedVersion: string | null;
  displayNameOverride: string | null;
  heronImported: boolean;
  heronImportVersion: number;
}
export interface SessionActions {
  setPhase(phase: Phase): void;
  setLaunchError(text: string | null): void;
  setAppleAvailable(on: boolean): void;
  setSigningOut(on: boolean): void;
  setSetupCompletedVersion(version: string | null): void;
  setConn(conn: Conn, coreState?: CoreState): void;
  signIn(email: string, provider: Session["provider"], exp: number | null): void;
  setDisplayName(text: string): void;
}

export const SESSION_INITIAL: SessionFields = {
  phase: "launching",
  session: null,
  sessionGeneration: 0,
  signingOut: false,
  conn: "disconnected",
  coreState: "stopped",
  launchError: null,
  appleAvailable: false,
  setupCompletedVersion: null,
  displayNameOverride: null,
  heronImported: false,
  heronImportVersion: 0,
};

export const sessionSlice = (set: SetUi): SessionActions => ({
  setPhase: (phase) => set({ phase }),
  setLaunchError: (launchError) => set({ launchError }),
  setAppleAvailable: (appleAvailable) => set({ appleAvailable }),
  setSigningOut: (signingOut) => set({ signingOut }),
  setSetupCompletedVersion: (setupCompletedVersion) => set({ setupCompletedVersion }),
  setConn: (conn, coreState) =>
    set({
      conn,
      coreState: coreState ?? (conn === "connected" ? "ready" : null),
      ...(conn === "connected" ? { launchError: null } : {}),
    }),
  signIn: (email, provider, exp) => set({ session: { email, provider, exp } }),
  setDisplayName: (text) => set({ displayNameOverride: text.trim() === "" ? null : text.trim() }),
});

export const sessionPersistence: SlicePersistence<"setupCompletedVersion" | "displayNameOverride" | "heronImported" | "heronImportVersion"> = {
  fields: ["setupCompletedVersion", "displayNameOverride", "heronImported", "heronImportVersion"],
  read: (s: Saved) => {
    const heronImported = s.heronImported === true;
    const heronImportVersion = typeof s.heronImportVersion === "number" ? s.heronImportVersion : 0;
    return {
      // A setup finished by an import older than version 2 is done again.
      setupCompletedVersion: typeof s.setupCompletedVersion === "string" && !(heronImported && heronImportVersion < 2) ? s.setupCompletedVersion : null,
      displayNameOverride: nonBlank(s.displayNameOverride),
      heronImported,
      heronImportVersion,
    };
  },
};

export const sessionSignedOut = (s: SessionFields): Partial<SessionFields> => ({
  session: null,
  phase: "sign-in",
  conn: "disconnected",
  coreState: "stopped",
  sessionGeneration: s.sessionGeneration + 1,
  launchError: null,
  displayNameOverride: null,
});
