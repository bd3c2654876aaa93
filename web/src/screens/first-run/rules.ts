// The sign-in screen's small rules: error prefixes, the provider recorded for
// an account, and when the screen is busy.
import type { Session } from "../../shell/store";
import type { AuthState } from "../../shared/answers";

export type AttemptKind = "google" | "apple" | "device";

export const GOOGLE_PREFIX = "Google sign-in didn't complete:";
export const APPLE_PREFIX = "Apple sign-in didn't complete:";

/** The text with its attempt's prefix, never doubled. Device attempts are Google's. */
export function prefixed(kind: AttemptKind, text: string): string {
  const prefix = kind === "apple" ? APPLE_PREFIX : GOOGLE_PREFIX;
  return text.startsWith(prefix) ? text : `${prefix} ${text}`;
}

/** The provider a signed-in account is recorded with. */
export const providerOf = (provider: unknown): Session["provider"] =>
  provider === "apple" || provider === "email" ? provider : "google";

export interface BusyFacts {
  attempt: boolean;
  emailRunning: boolean;
  signingOut: boolean;
  retrying: boolean;
  auth: AuthState | null;
}

/** Whether every sign-in control is disabled. */
export const isBusy = (f: BusyFacts): boolean =>
  f.attempt || f.emailRunning || f.signingOut || f.retrying || f.auth?.signout_pending === true || f.auth?.session === "retry";

export type RetryAction = "signout" | "verify" | "core";

/** The retry buttons offered: the account's own when due, else the core's for a known session while no attempt runs. */
export function retriesOffered(f: { auth: AuthState | null; attempt: boolean; hasSession: boolean }): RetryAction[] {
  if (f.auth?.signout_pending) return ["signout"];
  if (f.auth?.session === "retry") return ["verify"];
  if (f.hasSession && !f.attempt) return ["core"];
  return [];
}
