// Phase "sign-in": Google in the browser (with a pasted-address fallback),
// Apple, a code for another device, and e-mail with password. A finished
// sign-in starts the research core.
import { useShownTogetherWhenSaid } from "../../shared/kit/reveal";
import { THIS_MACHINE } from "../../shell/platform";
import { useUi } from "../../shell/store";
import { BrowserFallback, DevicePanel, WaitLine } from "./sign-in/AttemptPanels";
import { CredentialsFileNotes } from "../../shared/CredentialsFileNotes";
import { EmailForm } from "./sign-in/EmailForm";
import { FolderRefusalBlock } from "./sign-in/FolderRefusal";
import { SignInFooter } from "./sign-in/Footer";
import { SIGN_IN_TEXT } from "./sign-in/text";
import { useSignIn } from "./sign-in/useSignIn";
import { Mark } from "./parts";

export { SIGN_IN_TEXT } from "./sign-in/text";

const RETRY_LABELS = { signout: SIGN_IN_TEXT.retrySignOut, verify: SIGN_IN_TEXT.retryVerify, core: SIGN_IN_TEXT.retryCore };

export function SignIn() {
  const appleAvailable = useUi((s) => s.appleAvailable);
  const lastError = useUi((s) => s.lastError);
  const launchError = useUi((s) => s.launchError);
  const session = useUi((s) => s.session);
  const s = useSignIn();
  const { view, busy } = s;
  const problem = view.error ?? lastError ?? launchError;
  // A failure and the Retry that answers it come into view together, wherever they lie in the card.
  const shown = useShownTogetherWhenSaid<HTMLDivElement, HTMLParagraphElement>(problem, [s.boot, s.auth, s.retries.join()]);
  const starting = view.starting || s.coreStarting;
  // A refused data folder comes first: nothing below works until the user mends it and retries.
  const refusal = s.auth?.refusal ?? null;
  const notice = s.auth?.notice ?? null;
  const noticeShown = notice !== null && !(refusal && notice.includes(refusal.sentence));

  return (
    <main className="first-run" data-phase="sign-in">
      <Mark tagline={SIGN_IN_TEXT.tagline} />
      <section className="card" aria-labelledby="sign-in-title">
        {refusal && (
          <FolderRefusalBlock
            refusal={refusal}
            retrying={s.retrying || s.signingOut}
            onRetry={() => void s.retry(s.retries[0] ?? "verify")}
          />
        )}
        <h2 id="sign-in-title">{SIGN_IN_TEXT.card}</h2>
        {/* A saved sign-in whose core did not start is told as such, never as a sign-in that failed. */}
        {session && (
          <p className="note" role="status" data-testid="signed-in-as">
            {SIGN_IN_TEXT.signedInAs(session.email, starting)}
          </p>
        )}
        <p>
          {SIGN_IN_TEXT.why}
          <strong>{THIS_MACHINE}</strong>
          {SIGN_IN_TEXT.whyTail}
        </p>
        <div className="stack">
          <button type="button" className="button--primary" disabled={busy} onClick={() => s.startAttempt("google")}>
            {view.kind === "google" ? SIGN_IN_TEXT.googleWaiting : SIGN_IN_TEXT.google}
          </button>
          {appleAvailable && (
            <button type="button" disabled={busy} onClick={() => s.startAttempt("apple")}>
              {SIGN_IN_TEXT.apple}
            </button>
          )}
          <button type="button" disabled={busy} onClick={() => s.startAttempt("device")}>
            {SIGN_IN_TEXT.device}
          </button>
        </div>
        <p className="divider">{SIGN_IN_TEXT.orEmail}</p>
        <EmailForm flow={s.email} busy={busy} keyringAhead={s.keyringAhead} />
        {s.retries.length > 0 && !refusal && (
          <div className="row" ref={shown.answer}>
            {s.retries.map((r) => (
              <button key={r} type="button" disabled={s.retrying || s.signingOut} onClick={() => void s.retry(r)}>
                {RETRY_LABELS[r]}
              </button>
            ))}
          </div>
        )}
        <WaitLine view={view} attempts={s.attempts} />
        {starting && (
          <p className="wait-line" role="status">
            {SIGN_IN_TEXT.starting}
          </p>
        )}
        <DevicePanel device={view.device} />
        {view.kind === "google" && <BrowserFallback view={view} attempts={s.attempts} pasted={s.pasted} setPasted={s.setPasted} />}
        <CredentialsFileNotes file={s.boot?.platform?.credentials_file} />
        {s.signingOut && <p role="status">{SIGN_IN_TEXT.signingOut}</p>}
        {noticeShown && (
          <p className="note" role="status" data-testid="auth-notice">
            {notice}
          </p>
        )}
        {problem && (
          <p ref={shown.notice} className="error" role="alert" data-testid="sign-in-error">
            {problem}
          </p>
        )}
      </section>
      <SignInFooter />
    </main>
  );
}
