// The panel's subscriptions: the engine's view, the session's extras, the
// shell's connection and run, and the running dossier's cached read, folded
// into what the panel shows.
import { useQueryClient } from "@tanstack/react-query";
import { useSyncExternalStore } from "react";
import type { SubjectRead } from "../../screens/research/api/answers";
import { RESEARCH_KEYS } from "../../screens/research/api/reads";
import { stagePosition } from "../../screens/research/api/stages";
import { useUi } from "../../shell/store";
import type { VoiceSession } from "../session";
import { panelFacts } from "./panelFacts";

const EMPTY_SUBSCRIBE = () => () => {};

/** Where a stock run stands among the nine stages, as its dossier's read says; the run itself re-reads it as it moves. */
function useRunStage(subject: string | null): number {
  const queryClient = useQueryClient();
  const read = useSyncExternalStore(
    (notify) => queryClient.getQueryCache().subscribe(notify),
    () => (subject ? queryClient.getQueryData<SubjectRead>(RESEARCH_KEYS.subject(subject)) : undefined),
  );
  return stagePosition(read);
}

export function useVoicePanel(session: VoiceSession) {
  const view = useSyncExternalStore(session.engine.subscribe, session.engine.getView);
  const extras = useSyncExternalStore(session.subscribe ?? EMPTY_SUBSCRIBE, session.getExtras);
  const conn = useUi((s) => s.conn);
  const run = useUi((s) => s.activeRun);
  const stage = useRunStage(run?.kind === "stock" ? run.subject : null);
  return { view, extras, stage, facts: panelFacts(view, extras, conn, run) };
}
