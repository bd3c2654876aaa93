// The e-mail and password form with its progress line and the notice of its last answer.
import type { FormEvent } from "react";
import { SIGN_IN_TEXT } from "./text";
import type { EmailFlow } from "./useSignIn";

export function EmailForm({ flow, busy, keyringAhead }: { flow: EmailFlow; busy: boolean; keyringAhead: boolean }) {
  const { email, setEmail, password, setPassword, intent, notice, submit } = flow;
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void submit("signin");
  };
  return (
    <form className="stack" onSubmit={onSubmit}>
      <label className="stack">
        Email
        <input type="email" autoComplete="email" maxLength={254} value={email} disabled={busy} onChange={(e) => setEmail(e.target.value)} />
      </label>
      <label className="stack">
        Password
        <input
          type="password"
          autoComplete="current-password"
          maxLength={72}
          value={password}
          disabled={busy}
          onChange={(e) => setPassword(e.target.value)}
        />
      </label>
      <div className="row">
        <button type="submit" className="button--primary" disabled={busy}>
          {SIGN_IN_TEXT.signIn}
        </button>
        <button type="button" disabled={busy} onClick={() => void submit("signup")}>
          {SIGN_IN_TEXT.signUp}
        </button>
      </div>
      <div className="row">
        <button type="button" className="link" disabled={busy} onClick={() => void submit("reset")}>
          {SIGN_IN_TEXT.forgot}
        </button>
        <button type="button" className="link" disabled={busy} onClick={() => void submit("resend")}>
          {SIGN_IN_TEXT.resend}
        </button>
      </div>
      {intent !== null && (
        <p className="wait-line" role="status" data-testid="email-progress">
          <span className="spinner spinner--small" aria-hidden="true" />
          <span>{SIGN_IN_TEXT.emailRunning}</span>
        </p>
      )}
      {keyringAhead && (
        <p className="note" role="status" data-testid="keyring-ahead">
          {SIGN_IN_TEXT.keyringAhead}
        </p>
      )}
      {notice ? (
        <div className={notice.alert ? "notice notice--alert" : "notice"} role={notice.alert ? "alert" : "status"} data-testid="email-notice">
          <p>{notice.text}</p>
          {notice.hint && <p>{notice.hint}</p>}
        </div>
      ) : (
        <p className="muted">{SIGN_IN_TEXT.newHere}</p>
      )}
    </form>
  );
}
