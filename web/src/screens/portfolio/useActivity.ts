// The activity list's flow: the first page once the tab is shown and the core
// is connected, older pages on request, and a sync that reloads from the top.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useInFlight } from "../../shell/inFlight";
import { useUi } from "../../shell/store";
import { mergeOlder } from "./model";
import { readActivity, syncActivity } from "./api/reads";
import type { Transaction } from "./api/schemas";

export function useActivity(shown: boolean) {
  const connected = useUi((s) => s.conn === "connected");
  const queryClient = useQueryClient();
  const [rows, setRows] = useState<Transaction[] | null>(null);
  const [more, setMore] = useState(false);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [syncing, syncOnce] = useInFlight();
  const [warnings, setWarnings] = useState("");
  const first = async () => {
    setBusy(true);
    try {
      const page = await readActivity(0);
      setRows(page);
      setMore(page.length >= 100);
      setFailed(false);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  const older = async () => {
    if (!rows) return;
    setBusy(true);
    try {
      const page = await readActivity(rows.length);
      setRows((held) => mergeOlder(held ?? [], page));
      setMore(page.length >= 100);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  const sync = () =>
    syncOnce(async () => {
      setWarnings(await syncActivity(queryClient));
      await first();
    });
  useEffect(() => {
    if (shown && connected && rows === null) void first();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, connected]);
  return { connected, rows, more, failed, busy, syncing, warnings, first, older, sync };
}
