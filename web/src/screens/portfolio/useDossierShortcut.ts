// Ctrl+Enter opens the open row's dossier while the tab is shown, unless a
// dialog has the keyboard.
import { useEffect } from "react";
import type { Holding } from "./api/schemas";
import { openDossierFor } from "./subjects";

export function useDossierShortcut(shown: boolean, open: Holding | null) {
  useEffect(() => {
    if (!shown) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Enter" || !event.ctrlKey || !open) return;
      if (document.querySelector("dialog[open], [role='dialog']")) return;
      event.preventDefault();
      openDossierFor(open);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown, open]);
}
