import { Suspense, lazy, useEffect } from "react";
import { Shell } from "./shell/Shell";
import { startMainPage } from "./shell/start";
import { useUi } from "./shell/store";
import { TrayMirror } from "./tray/TrayMirror";
import { UpdateNotice } from "./update/UpdateNotice";

const holders = () => import("./screens/holders");
const SignInHolder = lazy(() => holders().then((m) => ({ default: m.SignInHolder })));
const UnpackedHolder = lazy(() => holders().then((m) => ({ default: m.UnpackedHolder })));
const SetupHolder = lazy(() => holders().then((m) => ({ default: m.SetupHolder })));
const OnboardingHolder = lazy(() => holders().then((m) => ({ default: m.OnboardingHolder })));

function Launching() {
  return (
    <main className="holder" aria-busy="true">
      <span className="spinner spinner--large" role="progressbar" aria-label="Opening Tarn Agent…" />
      <p className="holder__lead">Opening Tarn Agent…</p>
    </main>
  );
}

function Phase() {
  const phase = useUi((s) => s.phase);
  switch (phase) {
    case "launching":
      return <Launching />;
    case "unpacked":
      return <UnpackedHolder />;
    case "sign-in":
      return <SignInHolder />;
    case "setup":
      return <SetupHolder />;
    case "onboarding":
      return <OnboardingHolder />;
    case "shell":
      return <Shell />;
  }
}

/** The main page: the launch, then the screen of the current phase. */
export function App() {
  const phase = useUi((s) => s.phase);
  useEffect(() => startMainPage(), []);
  return (
    <>
      <Suspense fallback={<Launching />}>
        <Phase />
      </Suspense>
      {phase !== "unpacked" && <UpdateNotice />}
      <TrayMirror />
    </>
  );
}
