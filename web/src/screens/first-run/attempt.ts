// The browser and device sign-in attempts, outside React: the attempt
// counter, the time-out, the two event subscriptions and cancelling. Only the
// newest attempt acts on an outcome. The screen draws `view`.
import { type HostEvent, invoke, listen } from "../../host/host";
import { type DeviceStart, invokeChecked } from "../../shared/answers";
import { failureText } from "../../shared/schemas";
import { type AttemptKind, prefixed } from "./rules";

export const TIMEOUT_TEXT = "Sign-in timed out — the browser never returned.";
export const CANCELLED = "Sign-in cancelled.";
export const FAILED_TEXT = "Sign-in failed. Try again.";
export const WAIT_DEVICE = "Waiting for the other device…";
export const WAIT_BROWSER = "Finish signing in with your browser, then come back.";
export const DEVICE_TIMEOUT_MS = 610_000;
export const BROWSER_TIMEOUT_MS = 180_000;

export interface AttemptView {
  kind: AttemptKind | null;
  waitLine: string | null;
  link: string | null;
  device: DeviceStart | null;
  pasteError: string | null;
  pasting: boolean;
  starting: boolean;
  error: string | null;
}

type Outcome = { ok: true } | { ok: false; detail: string };

export interface AttemptDeps {
  /** Finishes the sign-in; answers the error line's text or null. */
  finish(current: () => boolean, onStarting: () => void): Promise<string | null>;
}

const IDLE: AttemptView = {
  kind: null,
  waitLine: null,
  link: null,
  device: null,
  pasteError: null,
  pasting: false,
  starting: false,
  error: null,
};

export function createSignInAttempts(deps: AttemptDeps) {
  let view: AttemptView = IDLE;
  let counter = 0;
  let settleCurrent: ((o: Outcome) => void) | null = null;
  const watchers = new Set<() => void>();

  const update = (patch: Partial<AttemptView>) => {
    view = { ...view, ...patch };
    for (const w of watchers) w();
  };
  const clearLines = () => update({ kind: null, waitLine: null, link: null, device: null, pasteError: null, pasting: false });

  async function start(kind: AttemptKind): Promise<void> {
    if (view.kind !== null) return;
    const id = ++counter;
    const current = () => id === counter;
    update({ kind, waitLine: kind === "device" ? WAIT_DEVICE : WAIT_BROWSER, error: null });

    let settled = false;
    let resolveOutcome!: (o: Outcome) => void;
    const outcome = new Promise<Outcome>((resolve) => (resolveOutcome = resolve));
    const settle = (o: Outcome) => {
      if (settled) return;
      settled = true;
      resolveOutcome(o);
    };
    settleCurrent = settle;
    const stops: Promise<() => Promise<void>>[] = [
      listen("oauth://completed", () => settle({ ok: true })),
      listen("oauth://failed", (e: HostEvent<{ detail?: unknown } | null>) => {
        const detail = e.payload && typeof e.payload.detail === "string" ? e.payload.detail : "";
        settle({ ok: false, detail });
      }),
    ];
    const timer = setTimeout(
      () => settle({ ok: false, detail: TIMEOUT_TEXT }),
      kind === "device" ? DEVICE_TIMEOUT_MS : BROWSER_TIMEOUT_MS,
    );
    const end = () => {
      clearTimeout(timer);
      if (settleCurrent === settle) settleCurrent = null;
      for (const stop of stops) void stop.then((s) => s()).catch(() => {});
      if (current()) clearLines();
    };

    try {
      await Promise.all(stops);
      if (kind === "device") {
        const answer = await invokeChecked("oauth_google_device_start");
        if (current()) update({ device: answer });
      } else if (kind === "google") {
        const link = await invokeChecked("oauth_google_start");
        if (current()) update({ link });
      } else {
        await invokeChecked("oauth_apple_start");
      }
    } catch (reason) {
      settled = true;
      end();
      if (!current()) return;
      invoke("oauth_cancel").catch(() => {});
      update({ error: prefixed(kind, failureText(reason)) });
      return;
    }

    const result = await outcome;
    end();
    if (!current()) return;
    if (!result.ok) {
      invoke("oauth_cancel").catch(() => {});
      if (result.detail !== CANCELLED) update({ error: prefixed(kind, result.detail || FAILED_TEXT) });
      return;
    }
    const error = await deps.finish(current, () => update({ starting: true }));
    if (current()) update({ starting: false, error });
  }

  /** Makes the attempt stale; with `callHost`, also asks the host to cancel it. */
  function stop(callHost: boolean): void {
    if (view.kind === null) return;
    counter += 1;
    settleCurrent?.({ ok: false, detail: CANCELLED });
    settleCurrent = null;
    clearLines();
    if (callHost) invoke("oauth_cancel").catch((reason) => update({ error: failureText(reason) }));
  }

  async function paste(address: string): Promise<void> {
    if (view.kind !== "google" || address.trim() === "") return;
    update({ pasteError: null, pasting: true });
    try {
      await invoke("oauth_google_paste", { address: address.trim() });
      update({ pasting: false });
    } catch (reason) {
      update({ pasting: false, pasteError: failureText(reason) });
    }
  }

  return {
    get view() {
      return view;
    },
    subscribe(watch: () => void): () => void {
      watchers.add(watch);
      return () => watchers.delete(watch);
    },
    start,
    /** "Cancel sign-in": no error shown, the host is asked to cancel. */
    cancel: () => stop(true),
    /** Leaving the screen: the attempt goes stale without a call. */
    leave: () => stop(false),
    paste,
    /** Finishes a sign-in that did not come from an attempt (e-mail, retries). */
    async finishOther(): Promise<void> {
      const id = ++counter;
      const current = () => id === counter;
      update({ error: null });
      const error = await deps.finish(current, () => update({ starting: true }));
      if (current()) update({ starting: false, error });
    },
    setError: (error: string | null) => update({ error }),
  };
}

export type SignInAttempts = ReturnType<typeof createSignInAttempts>;
