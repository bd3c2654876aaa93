// Minimal screens of the phases before the working shell and the empty
// surfaces inside it; the screens that replace them load as their own chunks.
import { Suspense, lazy, useState } from "react";
import { useUi } from "../shell/store";
import { useAppVersion } from "../shell/version";

const Credits = lazy(() => import("../Credits"));

function Mark() {
  return (
    <>
      <img className="holder__logo" src="/logo.png" width={96} height={96} alt="" />
      <h1 className="holder__title">Tarn Agent</h1>
    </>
  );
}

export function SignInHolder() {
  const lastError = useUi((s) => s.lastError);
  const launchError = useUi((s) => s.launchError);
  const version = useAppVersion((s) => s.version);
  const [credits, setCredits] = useState(false);
  const problem = lastError ?? launchError;
  return (
    <main className="holder" data-phase="sign-in">
      <Mark />
      <p className="holder__lead">Sign in to continue.</p>
      {problem && (
        <p className="holder__error" role="alert">
          {problem}
        </p>
      )}
      <p className="holder__version" data-testid="version">
        v{version}
      </p>
      <button type="button" className="holder__link" onClick={() => setCredits((v) => !v)}>
        {credits ? "Hide font credits" : "Font credits"}
      </button>
      {credits && (
        <Suspense fallback={null}>
          <Credits />
        </Suspense>
      )}
    </main>
  );
}

export function UnpackedHolder() {
  return (
    <main className="holder" data-phase="unpacked">
      <Mark />
      <p className="holder__lead">This copy of Tarn Agent runs unpacked. Install it to continue.</p>
    </main>
  );
}

export function SetupHolder() {
  return (
    <main className="holder" data-phase="setup">
      <Mark />
      <p className="holder__lead">Setting up Tarn Agent on this computer.</p>
    </main>
  );
}

export function OnboardingHolder() {
  return (
    <main className="holder holder--column" data-phase="onboarding">
      <Mark />
      <p className="holder__lead">Your research profile.</p>
    </main>
  );
}

export function NewsSurface() {
  return <section className="surface" aria-label="News" data-surface="news" />;
}

export function SettingsSurface() {
  return <section className="surface" aria-label="Settings" data-surface="settings" />;
}
