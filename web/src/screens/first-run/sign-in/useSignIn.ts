// The sign-in screen's state: the browser and device attempts, the e-mail
// form's round trip, and the retries offered when a step after sign-in failed.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useUi } from "../../../shell/store";
import { type AuthState, type Bootstrap, bootstrapFacts } from "../../../shared/answers";
import { failureText } from "../../../shared/schemas";
import { readAuthState, signInWithPassword, signOut, verifySession } from "../api/account";
import { createSignInAttempts } from "../attempt";
import { finishSignIn, startCore } from "../finish";
import { type AttemptKind, isBusy, retriesOffered } from "../rules";
import { SIGN_IN_TEXT } from "./text";

export type Intent = "signin" | "signup" | "reset" | "resend";
export type RetryAction = "signout" | "verify" | "core";
export interface Notice {
  text: string;
  alert: boolean;
  hint: string | null;
}

export function useSignIn() {
  const signingOut = useUi((s) => s.signingOut);
  const session = useUi((s) => s.session);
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
  // The core starting after a sign-in, or after a retry, is an attempt too: a retry beside it would start it twice.
  const attemptRuns = view.kind !== null || view.starting || coreStarting || intent !== null;
  const retries = retriesOffered({ auth, attempt: attemptRuns, hasSession: session !== null });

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

  async function retry(action: RetryAction) {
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
        // The host judged a refused data folder again on the way: show where it stands now.
        if (auth?.refusal) await readAuth();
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

  return {
    attempts,
    view,
    auth,
    boot,
    busy,
    retrying,
    signingOut,
    keyringAhead,
    retries,
    coreStarting,
    email: { email, setEmail, password, setPassword, intent, notice, submit: submitEmail },
    pasted,
    setPasted,
    retry,
    startAttempt,
  };
}

export type EmailFlow = ReturnType<typeof useSignIn>["email"];
