// Publishes the tray snapshot while the main page runs.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo } from "react";
import { publishTrayMirror, readOverviewForTray } from "../shell/api";
import { useUi } from "../shell/store";
import { buildSnapshot, createMirrorPublisher } from "./snapshot";

export function TrayMirror() {
  const conn = useUi((s) => s.conn);
  const coreState = useUi((s) => s.coreState);
  const phase = useUi((s) => s.phase);
  const activeRun = useUi((s) => s.activeRun);
  const signedIn = phase === "shell" || phase === "setup" || phase === "onboarding";
  const overview = useQuery({
    queryKey: ["portfolio", "overview"],
    queryFn: () => readOverviewForTray(),
    enabled: conn === "connected" && signedIn,
  });
  const publisher = useMemo(() => createMirrorPublisher(publishTrayMirror), []);
  useEffect(() => () => publisher.stop(), [publisher]);
  useEffect(() => {
    publisher.update(buildSnapshot({ conn, coreState, phase, activeRun, overview: overview.data ?? null }));
  }, [publisher, conn, coreState, phase, activeRun, overview.data]);
  return null;
}
