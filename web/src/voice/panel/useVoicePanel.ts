// The panel's subscriptions: the engine's view, the session's extras and the
// shell's connection and run, folded into what the panel shows.
import { useSyncExternalStore } from "react";
import { useUi } from "../../shell/store";
import type { VoiceSession } from "../session";
import { panelFacts } from "./panelFacts";

const EMPTY_SUBSCRIBE = () => () => {};

export function useVoicePanel(session: VoiceSession) {
  const view = useSyncExternalStore(session.engine.subscribe, session.engine.getView);
  const extras = useSyncExternalStore(session.subscribe ?? EMPTY_SUBSCRIBE, session.getExtras);
  const conn = useUi((s) => s.conn);
  const run = useUi((s) => s.activeRun);
  return { view, extras, run, facts: panelFacts(view, extras, conn, run) };
}
