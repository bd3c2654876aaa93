// One dossier action at a time (audit, reread, redo a stage, restart): which
// one is busy, and the note its outcome leaves above the dossier.
import { useState } from "react";
import type { Outcome } from "../actions";
import { useDossierAction } from "../api/writes";

export const failureText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface DossierNote {
  ok: boolean;
  text: string;
}

export function useDossierActs(subject: string) {
  const [settling, setSettling] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<DossierNote | null>(null);
  const dossierAction = useDossierAction(subject, setSettling);

  const act = async (name: string, action: () => Promise<Outcome>, after?: () => void) => {
    if (busy) return;
    setBusy(name);
    setNote(null);
    try {
      const outcome = await dossierAction.mutateAsync(action);
      if (outcome.ok) after?.();
      if (outcome.text) setNote({ ok: outcome.ok, text: outcome.text });
    } catch (reason) {
      setNote({ ok: false, text: failureText(reason) });
    } finally {
      setBusy(null);
    }
  };
  return { settling, busy, note, setNote, act };
}
