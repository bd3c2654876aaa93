// What the open dossier does by itself: the first news check, and answering
// the app-wide "supply data" request while it is the one shown.
import { useCallback, useEffect, useRef } from "react";
import { useUi } from "../../../shell/store";
import type { SubjectRead } from "../api/answers";
import { useNewsCheck } from "../api/writes";
import { isFrozen } from "../model";
import type { DossierNote } from "./useDossierActs";

export function useDossierNewsCheck(subject: string, shown: boolean, data: SubjectRead | undefined, setNote: (note: DossierNote) => void) {
  const connected = useUi((s) => s.conn === "connected");
  const { mutateAsync: checkNewsNow } = useNewsCheck(subject);
  const newsCheck = useCallback(
    async (force: boolean) => {
      const said = await checkNewsNow(force);
      if (said) setNote({ ok: true, text: said });
    },
    [checkNewsNow, setNote],
  );

  // The news check runs once by itself, the first time the view is shown
  // connected on a complete, unfrozen dossier with no run active.
  const checked = useRef(false);
  const anyRun = useUi((s) => s.activeRun !== null);
  const readyForCheck = shown && connected && !anyRun && data?.dossier != null && data.dossier.status === "complete" && !isFrozen(data.dossier, data);
  useEffect(() => {
    if (!readyForCheck || checked.current) return;
    checked.current = true;
    void newsCheck(false);
  }, [readyForCheck, newsCheck]);
  return newsCheck;
}

export function useSupplyDataRequest(shown: boolean, setField: (field: string) => void, setSheet: (sheet: string | null) => void) {
  useEffect(() => {
    if (!shown) return;
    const supply = () => {
      setField("");
      setSheet("inputs");
    };
    window.addEventListener("tarnagent:supply-data", supply);
    return () => window.removeEventListener("tarnagent:supply-data", supply);
  }, [shown, setField, setSheet]);
}
