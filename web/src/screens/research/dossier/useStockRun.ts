// The dossier's stock run: one engine per subject, kept in the run engine so
// the run goes on when the view is closed; the view only subscribes to it.
import { useQueryClient } from "@tanstack/react-query";
import { useMemo, useSyncExternalStore } from "react";
import type { SubjectRead } from "../api/answers";
import { RESEARCH_KEYS } from "../api/reads";
import { stockRunCache } from "../api/writes";
import { runEngineFor } from "../kit/runEngine";
import { createCursorWatch, stockTurn } from "../run";

export function useStockRun(subject: string) {
  const queryClient = useQueryClient();
  const engine = useMemo(() => {
    const { reread, afterTurn, inputsStale } = stockRunCache(queryClient, subject);
    return runEngineFor({
      kind: "stock",
      subject,
      step: stockTurn,
      dossierId: async () => {
        const cached = queryClient.getQueryData<SubjectRead>(RESEARCH_KEYS.subject(subject));
        const id = cached?.dossier?.id ?? (await reread()).dossier?.id;
        return id == null || id === "" ? null : String(id);
      },
      afterTurn,
      inputsStale,
      pollCursor: createCursorWatch(subject, reread),
    });
  }, [queryClient, subject]);
  const snapshot = useSyncExternalStore(engine.subscribe, engine.getSnapshot);
  return { engine, snapshot };
}

export type StockRun = ReturnType<typeof useStockRun>;
