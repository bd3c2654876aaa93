// Whether a model is already connected: checked on arrival and again whenever
// a migration changes the settings; a connected model skips setup.
import { useCallback, useEffect, useState } from "react";
import { listen } from "../../../host/host";
import { ui } from "../../../shell/store";
import { useAppVersion } from "../../../shell/version";
import { alreadyConnected } from "../api/setup";

export function useConnectionCheck(rerun: boolean): boolean {
  const [checking, setChecking] = useState(!rerun);

  const check = useCallback(async () => {
    setChecking(true);
    let done = false;
    try {
      done = await alreadyConnected();
    } catch {
      done = false;
    }
    if (done) {
      ui().setSetupCompletedVersion(useAppVersion.getState().version);
      ui().setPhase("shell");
    } else setChecking(false);
  }, []);

  useEffect(() => {
    if (rerun) return;
    void check();
    const stop = listen("migration://changed", () => void check());
    return () => void stop.then((s) => s()).catch(() => {});
  }, [rerun, check]);

  return checking;
}
