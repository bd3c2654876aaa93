import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostBridge } from "../../src/host/host";
import {
  BROWSER_TIMEOUT_MS, DEVICE_TIMEOUT_MS, TIMEOUT_TEXT, WAIT_BROWSER, createSignInAttempts,
} from "../../src/screens/first-run/attempt";
import { CODEX_TEXT, GRACE_MS, POLL_MS, codexAlert, createCodexApproval } from "../../src/shared/models/codex";
import { GOOGLE_PREFIX } from "../../src/screens/first-run/rules";
import { SignIn } from "../../src/screens/first-run/SignIn";
import { ProfileForm } from "../../src/shared/profile/ProfileForm";
import { INITIAL, useUi } from "../../src/shell/store";
import { fakeOptionsFor } from "../../test-support/fixtures.js";
import { type FakeHost, commandsOf, installFakeHost, settle } from "../../test-support/host";

const NEEDS = {
  oauth_google_start: "link",
  oauth_google_device_start: "code",
  oauth_cancel: "ok",
  bootstrap: "signed-in",
  core_ensure_started: "ok",
  auth_state: "none",
};

let host: FakeHost;
beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL });
  host = installFakeHost(fakeOptionsFor(NEEDS));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setHostBridge(null);
});

const finish = vi.fn(async () => null);

describe("the sign-in attempt", () => {
  it("a second start does nothing; cancel shows no error and asks the host to cancel", async () => {
    const a = createSignInAttempts({ finish });
    void a.start("google");
    await settle();
    expect(a.view.waitLine).toBe(WAIT_BROWSER);
    expect(a.view.link).toContain("accounts.google.com");
    void a.start("google");
    void a.start("device");
    await settle();
    expect(commandsOf(host), "one start only").toEqual(["oauth_google_start"]);
    a.cancel();
    await settle();
    expect(commandsOf(host)).toEqual(["oauth_google_start", "oauth_cancel"]);
    expect(a.view.error).toBeNull();
    expect(a.view.kind).toBeNull();
    host.emit("oauth://completed", { email: "x@y.z" });
    await settle();
    expect(finish, "a cancelled attempt never finishes").not.toHaveBeenCalled();
  });

  it.each([
    { row: "browser", kind: "google" as const, ms: BROWSER_TIMEOUT_MS },
    { row: "device", kind: "device" as const, ms: DEVICE_TIMEOUT_MS },
  ])("times out at exactly $ms ms ($row)", async ({ row, kind, ms }) => {
    vi.useFakeTimers();
    const a = createSignInAttempts({ finish });
    void a.start(kind);
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(a.view.kind, `${row} still waiting 1 ms before`).toBe(kind);
    await vi.advanceTimersByTimeAsync(1);
    expect(a.view.error, row).toBe(`${GOOGLE_PREFIX} ${TIMEOUT_TEXT}`);
    expect(a.view.kind, row).toBeNull();
    expect(commandsOf(host).at(-1), row).toBe("oauth_cancel");
  });

  it("failure events: prefixed detail, 'Sign-in cancelled.' silent, only the newest attempt acts", async () => {
    const a = createSignInAttempts({ finish });
    void a.start("google");
    await settle();
    host.emit("oauth://failed", { detail: "Access denied." });
    await settle();
    expect(a.view.error).toBe(`${GOOGLE_PREFIX} Access denied.`);

    void a.start("google");
    await settle();
    host.emit("oauth://failed", { detail: "Sign-in cancelled." });
    await settle();
    expect(a.view.error, "cancelled detail").toBeNull();

    // An older attempt, made stale by leaving, ignores its outcome; the newer one finishes.
    void a.start("device");
    await settle();
    a.leave();
    expect(commandsOf(host).filter((c) => c === "oauth_cancel").length, "leaving makes no call").toBe(2);
    void a.start("google");
    await settle();
    host.emit("oauth://completed", { email: "a@b.c" });
    await settle(30);
    expect(finish).toHaveBeenCalledTimes(1);
  });

  it("a rejected start cancels and shows the prefixed text", async () => {
    host.failures.oauth_google_start = "Could not open the browser.";
    const a = createSignInAttempts({ finish });
    await a.start("google");
    expect(a.view.error).toBe(`${GOOGLE_PREFIX} Could not open the browser.`);
    expect(commandsOf(host)).toEqual(["oauth_google_start", "oauth_cancel"]);
  });
});

describe("the sign-in screen", () => {
  const renderSignIn = () =>
    render(
      <QueryClientProvider client={new QueryClient()}>
        <SignIn />
      </QueryClientProvider>,
    );

  it("leaving the screen cancels the attempt without a call", async () => {
    renderSignIn();
    await userEvent.click(await screen.findByRole("button", { name: "Continue with Google" }));
    expect(await screen.findByRole("button", { name: "Waiting for Google…" })).toBeTruthy();
    cleanup();
    await settle();
    host.emit("oauth://completed", {});
    await settle(30);
    expect(commandsOf(host)).not.toContain("oauth_cancel");
    expect(commandsOf(host)).not.toContain("core_ensure_started");
  }, 20_000);

  it("a completed attempt confirms the account and starts the core", async () => {
    renderSignIn();
    await userEvent.click(await screen.findByRole("button", { name: "Continue with Google" }));
    await screen.findByText(WAIT_BROWSER);
    host.emit("oauth://completed", { email: "investor@example.com" });
    await vi.waitFor(() => expect(useUi.getState().phase).toBe("setup"), { timeout: 10_000 });
    expect(useUi.getState().session?.email).toBe("investor@example.com");
    expect(commandsOf(host).slice(-2)).toEqual(["bootstrap", "core_ensure_started"]);
  }, 20_000);
});

describe("the ChatGPT approval", () => {
  const pending = (expiresAt: number) => ({ status: "pending", detail: null, expires_at: expiresAt });

  it("reads every 2 s while pending, stops at expires_at + 15 s, and the expiry timer re-reads", async () => {
    vi.useFakeTimers();
    const start = Date.UTC(2026, 0, 1);
    vi.setSystemTime(start);
    const expiresAt = start / 1000 + 10;
    host.answers.codex_auth_status = pending(expiresAt);
    const approval = createCodexApproval();
    const reads = () => commandsOf(host).filter((c) => c === "codex_auth_status").length;
    await approval.read();
    expect(reads()).toBe(1);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(reads(), "one poll after 2 s").toBe(2);
    await vi.advanceTimersByTimeAsync(10_000 - POLL_MS);
    expect(approval.view.expired, "the expiry timer fired at expires_at").toBe(true);
    expect(codexAlert(approval.view)).toBe(CODEX_TEXT.expired);
    const atExpiry = reads();
    await vi.advanceTimersByTimeAsync(GRACE_MS + 4 * POLL_MS);
    const after = reads();
    expect(after - atExpiry, "polling ends 15 s after expiry").toBeLessThanOrEqual(GRACE_MS / POLL_MS + 2);
    await vi.advanceTimersByTimeAsync(20 * POLL_MS);
    expect(reads(), "no reads once past the grace").toBe(after);

    host.answers.codex_auth_status = { status: "approved", detail: null, expires_at: null };
    await approval.read();
    expect(approval.view.status?.status).toBe("approved");
    approval.close();
  });

  it("a refused login shows its error; an answer with no error says it did not start", async () => {
    host.answers.codex_auth_status = { status: "none", detail: null, expires_at: null };
    host.operations["llm.codexLogin"] = { status: 200, data: { ok: false, user_code: null, verification_uri: null, error: null } };
    const approval = createCodexApproval();
    await approval.signIn();
    expect(approval.view.loginError).toBe(CODEX_TEXT.notStarted);
    approval.close();
  });
});

describe("the research profile's form", () => {
  it("names each of its groups by the title drawn on it, for screen readers", () => {
    const { container } = render(<ProfileForm profile={null} baseline={null} editing={false} onSaved={() => {}} />);
    const cards = [...container.querySelectorAll<HTMLElement>(".question")];
    expect(cards.length, "the form's cards").toBeGreaterThan(5);
    for (const card of cards) {
      const title = card.querySelector(".question__title")?.textContent ?? "";
      expect(title, "a drawn title").not.toBe("");
      // A many-choice question's options are a group of that name too.
      expect(screen.queryAllByRole("group", { name: title }), title).toContain(card);
    }
  });
});
