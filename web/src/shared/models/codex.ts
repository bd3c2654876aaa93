// The ChatGPT approval: its state read from the host without caching, read
// again every 2 s while pending (until 15 s past its expiry), and marked
// expired by a timer at the expiry itself.
import { type CodexStatus, callAnswer, invokeChecked } from "../answers";
import { failureText } from "../schemas";
import { CODEX_DEVICE_PAGE } from "./catalogue";
import { openExternal } from "../external";

export const POLL_MS = 2_000;
export const GRACE_MS = 15_000;
const MAX_EXPIRY_WAIT_MS = 15 * 60_000;

export const CODEX_TEXT = {
  signIn: "Sign in with ChatGPT",
  retry: "Retry ChatGPT sign-in",
  waiting: "Waiting for approval…",
  confirmed: "ChatGPT approval confirmed.",
  enterCode: "Enter this code at",
  approve: "Approve in your browser. This screen updates when approval is saved.",
  expired: "Approval expired. Sign in again.",
  unreadable: "Approval status could not be checked. Try again.",
  notStarted: "Sign-in did not start.",
} as const;

export interface CodexView {
  status: CodexStatus | null;
  firstRead: boolean;
  readFailed: boolean;
  expired: boolean;
  loginError: string | null;
  userCode: string | null;
}

export function createCodexApproval(now: () => number = Date.now) {
  let view: CodexView = { status: null, firstRead: true, readFailed: false, expired: false, loginError: null, userCode: null };
  const watchers = new Set<() => void>();
  let poll: ReturnType<typeof setTimeout> | null = null;
  let expiry: ReturnType<typeof setTimeout> | null = null;
  let closed = false;

  const update = (patch: Partial<CodexView>) => {
    view = { ...view, ...patch };
    for (const w of watchers) w();
  };
  const clearTimers = () => {
    if (poll) clearTimeout(poll);
    if (expiry) clearTimeout(expiry);
    poll = expiry = null;
  };

  function schedule(status: CodexStatus): void {
    clearTimers();
    if (closed || status.status !== "pending" || status.expires_at == null) return;
    const expiresMs = status.expires_at * 1000;
    if (now() < expiresMs + GRACE_MS) poll = setTimeout(() => void read(), POLL_MS);
    if (now() >= expiresMs) {
      // A read that lands at the expiry itself stands in for the timer.
      if (!view.expired) update({ expired: true });
      return;
    }
    const untilExpiry = Math.min(expiresMs - now(), MAX_EXPIRY_WAIT_MS);
    expiry = setTimeout(() => {
      update({ expired: true });
      void read();
    }, untilExpiry);
  }

  async function read(): Promise<void> {
    try {
      const status = await invokeChecked("codex_auth_status");
      if (closed) return;
      const stillExpired = view.expired && status.status !== "approved";
      update({ status, firstRead: false, readFailed: false, expired: stillExpired });
      schedule(status);
    } catch {
      if (closed) return;
      clearTimers();
      update({ firstRead: false, readFailed: true });
    }
  }

  async function signIn(): Promise<void> {
    update({ loginError: null, expired: false });
    try {
      const answer = (await callAnswer("llm.codexLogin", { body: {} })).data;
      if (!answer.ok) throw new Error(answer.error || CODEX_TEXT.notStarted);
      update({ userCode: answer.user_code ?? null });
      if (answer.verification_uri === CODEX_DEVICE_PAGE) void openExternal(CODEX_DEVICE_PAGE);
    } catch (reason) {
      update({ loginError: failureText(reason) });
    }
    await read();
  }

  return {
    get view() {
      return view;
    },
    subscribe(watch: () => void) {
      watchers.add(watch);
      return () => watchers.delete(watch);
    },
    read,
    signIn,
    close() {
      closed = true;
      clearTimers();
    },
  };
}

export type CodexApproval = ReturnType<typeof createCodexApproval>;

export const isApproved = (v: CodexView) => v.status?.status === "approved";
export const isPending = (v: CodexView) => v.status?.status === "pending" && !v.expired;

/** The alert under the block, or null. */
export function codexAlert(v: CodexView): string | null {
  if (v.loginError) return v.loginError;
  if (v.expired) return CODEX_TEXT.expired;
  if (v.readFailed) return CODEX_TEXT.unreadable;
  return v.status?.detail ?? null;
}

export function codexButton(v: CodexView): { label: string; disabled: boolean } {
  if (isPending(v)) return { label: CODEX_TEXT.waiting, disabled: true };
  const retry = v.expired || v.loginError !== null || v.status?.status === "failed";
  return { label: retry ? CODEX_TEXT.retry : CODEX_TEXT.signIn, disabled: v.firstRead };
}
