import { Suspense, lazy, useEffect } from "react";
import { startTips } from "./shared/tips";
import { LaunchView } from "./shell/LaunchView";
import { startMainPage } from "./shell/start";
import { useUi } from "./shell/store";
import { TrayMirror } from "./tray/TrayMirror";
import { UpdateNotice } from "./update/UpdateNotice";

const signInChunk = () => import("./screens/signInChunk");
const setupChunk = () => import("./screens/setupChunk");
const SignIn = lazy(() => signInChunk().then((m) => ({ default: m.SignIn })));
const UnpackedHelp = lazy(() => signInChunk().then((m) => ({ default: m.UnpackedHelp })));
const Setup = lazy(() => setupChunk().then((m) => ({ default: () => <m.Setup rerun={m.setupRerun()} /> })));
const Onboarding = lazy(() => setupChunk().then((m) => ({ default: m.Onboarding })));
// The working shell and its surfaces are not needed to launch or to sign in.
const Shell = lazy(() => import("./shell/Shell").then((m) => ({ default: m.Shell })));

function Phase() {
  const phase = useUi((s) => s.phase);
  switch (phase) {
    case "launching":
      return <LaunchView />;
    case "unpacked":
      return <UnpackedHelp />;
    case "sign-in":
      return <SignIn />;
    case "setup":
      return <Setup />;
    case "onboarding":
      return <Onboarding />;
    case "shell":
      return <Shell />;
  }
}

/** The main page: the launch, then the screen of the current phase. */
export function App() {
  const phase = useUi((s) => s.phase);
  const coreState = useUi((s) => s.coreState);
  useEffect(() => startMainPage(), []);
  useEffect(() => startTips(document), []);
  return (
    <>
      <Suspense fallback={<LaunchView />}>
        <Phase />
      </Suspense>
      {(phase === "sign-in" || phase === "setup" || phase === "onboarding") && (
        // The first-run screens show the core's state to tests as the shell does.
        <div hidden data-core-state={coreState ?? ""} />
      )}
      {phase !== "unpacked" && <UpdateNotice />}
      <TrayMirror />
    </>
  );
}
