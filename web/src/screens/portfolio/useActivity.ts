// The activity list's flow: the first page once the tab is shown and the core
// is connected, older pages on request, and a sync that reloads from the top.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useReducer, useState } from "react";
import { useInFlight } from "../../shell/inFlight";
import { useUi } from "../../shell/store";
import { ACTIVITY_START, activityStep } from "./activityFlow";
import { readActivity, syncActivity } from "./api/reads";

export function useActivity(shown: boolean) {
  const connected = useUi((s) => s.conn === "connected");
  const queryClient = useQueryClient();
  const [state, dispatch] = useReducer(activityStep, ACTIVITY_START);
  const [syncing, syncOnce] = useInFlight();
  const [warnings, setWarnings] = useState("");
  const first = async () => {
    dispatch({ type: "reading" });
    try {
      dispatch({ type: "first", page: await readActivity(0) });
    } catch {
      dispatch({ type: "failed" });
    }
  };
  const older = async () => {
    if (!state.rows) return;
    dispatch({ type: "reading" });
    try {
      dispatch({ type: "older", page: await readActivity(state.rows.length) });
    } catch {
      dispatch({ type: "failed" });
    }
  };
  const sync = () =>
    syncOnce(async () => {
      setWarnings(await syncActivity(queryClient));
      await first();
    });
  useEffect(() => {
    if (shown && connected && state.rows === null) void first();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, connected]);
  return { connected, ...state, syncing, warnings, first, older, sync };
}
