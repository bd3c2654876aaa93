// Phase "sign-in": Google in the browser (with a pasted-address fallback),
// Apple, a code for another device, and e-mail with password. A finished
// sign-in starts the research core.
import { type FormEvent, Suspense, lazy, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { PRODUCT_PAGES } from "../../config/product";
import { THIS_MACHINE } from "../../shell/platform";
import { useUi } from "../../shell/store";
import { type AuthState, type Bootstrap, bootstrapFacts } from "../../shared/answers";
import { readAuthState, signInWithPassword, signOut, verifySession } from "./api/account";
import { failureText } from "../../shared/schemas";
import { createSignInAttempts } from "./attempt";
import { finishSignIn, startCore } from "./finish";
import { copyText } from "../../shell/clipboard";
import { openExternal } from "../../shared/external";
import { Mark, VersionLine } from "./parts";
import { type AttemptKind, isBusy, retriesOffered } from "./rules";

export const SIGN_IN_TEXT = {
  tagline: "Local-first portfolio research",
  card: "Sign in to continue",
  why: "Tarn Agent is free. An account is required so a support request can be tied to a real person, and so we can reach you about updates. Your keys, holdings, and research stay on ",
  whyTail: " either way.",
  google: "Continue with Google",
  googleWaiting: "Waiting for Google…",
  apple: "Continue with Apple",
  device: "Sign in on another device",
  orEmail: "or use your email",
  signIn: "Sign in",
  signUp: "Sign up",
  forgot: "Forgot password?",
  resend: "Resend confirmation email",
  newHere: "New here? Pick a password of 8 to 72 characters and choose Sign up. We email you a link to confirm the address.",
  signInHint: "Just signed up? Check your email for a confirmation link.",
  emailRunning: "Contacting the account server…",
  keyringAhead: "If your desktop asks to create or unlock a keyring, answer it: Tarn Agent keeps your sign-in there.",
  needEmail: "Enter your email address.",
  needPassword: "Enter your password.",
  retrySignOut: "Retry sign out",
  retryVerify: "Retry session verification",
  retryCore: "Retry core startup",
  waiting: "Waiting for sign-in",
  cancel: "Cancel sign-in",
  starting: "Starting the research core…",
  deviceOpen: "On your phone or another computer, open",
  deviceEnter: "and enter this code:",
  deviceAfter:
    "Sign in with Google there, then paste the address Google stops on into that page. Tarn Agent continues by itself.",
  copyLink: "Copy link",
  fallback: "No browser opened, or it is on another computer?",
  fallbackOpen: "Open the sign-in link in any browser.",
  copySignInLink: "Copy sign-in link",
  fallbackPaste:
    "A browser on another computer ends on an address starting with http://127.0.0.1 that does not load. Copy that whole address and paste it here.",
  pasteLabel: "Address the browser ended on",
  finish: "Finish sign-in",
  signingOut: "Signing out and stopping the research core…",
  privacy: "Privacy",
  terms: "Terms",
} as const;

export const credentialsFileNote = (path: string) =>
  `No keyring answered on this computer, so your sign-in and keys are kept in an encrypted file sealed with this computer's ID: ${path}. A copy taken off this computer cannot be opened, but programs running as you on it can read the file. A keyring such as GNOME Keyring or KWallet also locks it with your login password: install one, quit Tarn Agent and delete the file to switch (you then sign in and add your keys again).`;
export const setAsideNote = (path: string) =>
  `Saved credentials this computer could not open were moved to ${path}. Sign in and add your keys again.`;

const Credits = lazy(() => import("../../Credits"));

type Intent = "signin" | "signup" | "reset" | "resend";
interface Notice {
  text: string;
  alert: boolean;
  hint: string | null;
}

/** The credentials-file notes, when secrets are kept in the sealed file (also shown by settings). */
export function CredentialsFileNotes({ file }: { file: { path: string; set_aside?: string | null } | null | undefined }) {
  if (!file) return null;
  return (
    <div className="note" data-testid="credentials-file">
      <p>{credentialsFileNote(file.path)}</p>
      {file.set_aside && <p>{setAsideNote(file.set_aside)}</p>}
    </div>
  );
}

export function SignIn() {
  const appleAvailable = useUi((s) => s.appleAvailable);
  const signingOut = useUi((s) => s.signingOut);
  const session = useUi((s) => s.session);
  const lastError = useUi((s) => s.lastError);
  const launchError = useUi((s) => s.launchError);
  const attempts = useMemo(() => createSignInAttempts({ finish: finishSignIn }), []);
  const view = useSyncExternalStore(attempts.subscribe, () => attempts.view);
  const [auth, setAuth] = useState<AuthState | null>(null);
  const [boot, setBoot] = useState<Bootstrap | null>(null);
  const [retrying, setRetrying] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [intent, setIntent] = useState<Intent | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [pasted, setPasted] = useState("");
  const [credits, setCredits] = useState(false);
  const [coreStarting, setCoreStarting] = useState(false);
  const wasSigningOut = useRef(signingOut);

  const readAuth = () =>
    readAuthState().then(
      (a) => setAuth(a),
      () => {},
    );

  useEffect(() => {
    void readAuth();
    bootstrapFacts().then(setBoot, () => {});
    return () => attempts.leave();
  }, [attempts]);

  useEffect(() => {
    if (wasSigningOut.current && !signingOut) void readAuth();
    wasSigningOut.current = signingOut;
  }, [signingOut]);

  const busy = isBusy({ attempt: view.kind !== null || view.starting, emailRunning: intent !== null, signingOut, retrying, auth });
  // Only a sign-in stores a session; with a keyring that may be the desktop's first prompt.
  const keyringAhead = (intent === "signin" || intent === "signup") && boot !== null && !boot.platform?.credentials_file;
  const retries = retriesOffered({ auth, attempt: view.kind !== null, hasSession: session !== null });

  async function submitEmail(which: Intent) {
    const withPassword = which === "signin" || which === "signup";
    if (busy) return;
    // A blank field is the user's slip, not the server's to judge: say so here and send nothing.
    const missing = email.trim() === "" ? SIGN_IN_TEXT.needEmail : withPassword && password === "" ? SIGN_IN_TEXT.needPassword : null;
    attempts.setError(null);
    if (missing) {
      setNotice({ text: missing, alert: true, hint: null });
      return;
    }
    setIntent(which);
    setNotice(null);
    try {
      const answer = await signInWithPassword(which, email.trim(), withPassword ? password : "");
      setIntent(null);
      if (answer.status === "signed_in") {
        setPassword("");
        await attempts.finishOther();
      } else {
        setNotice({ text: answer.message, alert: false, hint: null });
      }
    } catch (reason) {
      setIntent(null);
      setNotice({ text: failureText(reason), alert: true, hint: which === "signin" ? SIGN_IN_TEXT.signInHint : null });
    }
  }

  async function retry(action: "signout" | "verify" | "core") {
    setRetrying(true);
    attempts.setError(null);
    try {
      if (action === "signout") {
        await signOut();
        await readAuth();
      } else if (action === "verify") {
        const answer = await verifySession();
        setAuth(answer);
        if (answer.session === "verified") {
          setRetrying(false);
          await attempts.finishOther();
        }
      } else {
        setCoreStarting(true);
        await startCore().finally(() => setCoreStarting(false));
      }
    } catch (reason) {
      attempts.setError(failureText(reason));
    } finally {
      setRetrying(false);
    }
  }

  // A new attempt's outcome replaces the form's last notice rather than standing beside it.
  const startAttempt = (kind: AttemptKind) => {
    if (busy) return;
    setNotice(null);
    void attempts.start(kind);
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void submitEmail("signin");
  };
  const problem = view.error ?? lastError ?? launchError;
  const retryLabels = { signout: SIGN_IN_TEXT.retrySignOut, verify: SIGN_IN_TEXT.retryVerify, core: SIGN_IN_TEXT.retryCore };

  return (
    <main className="first-run" data-phase="sign-in">
      <Mark tagline={SIGN_IN_TEXT.tagline} />
      <section className="card" aria-labelledby="sign-in-title">
        <h2 id="sign-in-title">{SIGN_IN_TEXT.card}</h2>
        <p>
          {SIGN_IN_TEXT.why}
          <strong>{THIS_MACHINE}</strong>
          {SIGN_IN_TEXT.whyTail}
        </p>
        <div className="stack">
          <button type="button" className="button--primary" disabled={busy} onClick={() => startAttempt("google")}>
            {view.kind === "google" ? SIGN_IN_TEXT.googleWaiting : SIGN_IN_TEXT.google}
          </button>
          {appleAvailable && (
            <button type="button" disabled={busy} onClick={() => startAttempt("apple")}>
              {SIGN_IN_TEXT.apple}
            </button>
          )}
          <button type="button" disabled={busy} onClick={() => startAttempt("device")}>
            {SIGN_IN_TEXT.device}
          </button>
        </div>
        <p className="divider">{SIGN_IN_TEXT.orEmail}</p>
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
            <button type="button" disabled={busy} onClick={() => void submitEmail("signup")}>
              {SIGN_IN_TEXT.signUp}
            </button>
          </div>
          <div className="row">
            <button type="button" className="link" disabled={busy} onClick={() => void submitEmail("reset")}>
              {SIGN_IN_TEXT.forgot}
            </button>
            <button type="button" className="link" disabled={busy} onClick={() => void submitEmail("resend")}>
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
        {retries.length > 0 && (
          <div className="row">
            {retries.map((r) => (
              <button key={r} type="button" disabled={retrying || signingOut} onClick={() => void retry(r)}>
                {retryLabels[r]}
              </button>
            ))}
          </div>
        )}
        {view.waitLine && (
          <div className="wait-line" data-testid="wait-line">
            <span className="spinner spinner--small" role="progressbar" aria-label={SIGN_IN_TEXT.waiting} />
            <span>{view.waitLine}</span>
            <button type="button" onClick={() => attempts.cancel()}>
              {SIGN_IN_TEXT.cancel}
            </button>
          </div>
        )}
        {(view.starting || coreStarting) && (
          <p className="wait-line" role="status">
            {SIGN_IN_TEXT.starting}
          </p>
        )}
        {view.device && (
          <div className="device-panel" data-testid="device-panel">
            <p>{SIGN_IN_TEXT.deviceOpen}</p>
            <p className="mono">{view.device.verification_uri.replace(/^https:\/\//, "")}</p>
            <p>{SIGN_IN_TEXT.deviceEnter}</p>
            <p className="device-panel__code mono">{view.device.user_code}</p>
            <p>{SIGN_IN_TEXT.deviceAfter}</p>
            <button type="button" onClick={() => void copyText(view.device?.verification_uri ?? "").catch(() => {})}>
              {SIGN_IN_TEXT.copyLink}
            </button>
          </div>
        )}
        {view.kind === "google" && (
          <details className="fallback">
            <summary>{SIGN_IN_TEXT.fallback}</summary>
            <p>{SIGN_IN_TEXT.fallbackOpen}</p>
            <button type="button" disabled={!view.link} onClick={() => void copyText(view.link ?? "").catch(() => {})}>
              {SIGN_IN_TEXT.copySignInLink}
            </button>
            <p>{SIGN_IN_TEXT.fallbackPaste}</p>
            <label className="stack">
              {SIGN_IN_TEXT.pasteLabel}
              <input type="url" value={pasted} onChange={(e) => setPasted(e.target.value)} />
            </label>
            <button type="button" disabled={pasted.trim() === "" || view.pasting} onClick={() => void attempts.paste(pasted)}>
              {SIGN_IN_TEXT.finish}
            </button>
            {view.pasteError && (
              <p className="error" role="alert">
                {view.pasteError}
              </p>
            )}
          </details>
        )}
        <CredentialsFileNotes file={boot?.platform?.credentials_file} />
        {signingOut && <p role="status">{SIGN_IN_TEXT.signingOut}</p>}
        {auth?.notice && (
          <p className="note" role="status" data-testid="auth-notice">
            {auth.notice}
          </p>
        )}
        {problem && (
          <p className="error" role="alert" data-testid="sign-in-error">
            {problem}
          </p>
        )}
      </section>
      <footer className="first-run__footer">
        <button type="button" className="link" onClick={() => void openExternal(PRODUCT_PAGES.privacy)}>
          {SIGN_IN_TEXT.privacy}
        </button>
        <button type="button" className="link" onClick={() => void openExternal(PRODUCT_PAGES.terms)}>
          {SIGN_IN_TEXT.terms}
        </button>
        <VersionLine />
        <button type="button" className="link holder__link" onClick={() => setCredits((v) => !v)}>
          {credits ? "Hide font credits" : "Font credits"}
        </button>
      </footer>
      {credits && (
        <Suspense fallback={null}>
          <Credits />
        </Suspense>
      )}
    </main>
  );
}
