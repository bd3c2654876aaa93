// The page's long-lived pieces, made once: the read cache, the update notice
// and the dependencies the launch, the reactions and the key map share.
import { invoke } from "../host/host";
import { createUpdateNotice } from "../update/notice";
import { cancelAllOperations } from "./bridge";
import { interfaceEventsFor, recordInterfaceEvent } from "./interfaceEvents";
import { createQueryClient } from "./queryClient";
import type { ShellDeps } from "./reactions";
import { ui, useUi } from "./store";
import { useAppVersion } from "./version";

export const queryClient = createQueryClient();

export const updateNotice = createUpdateNotice({
  invoke: (cmd, args) => invoke(cmd as "update_check", args as { userInitiated: boolean }),
  retire: () => {
    ui().setVoiceOpen(false);
    cancelAllOperations();
  },
  setVersion: (version, build) => useAppVersion.getState().set(version, build),
});

export const shellDeps: ShellDeps = { queryClient, updateRetiring: updateNotice.retiring };

/** Records the interface events of every store change from now on. */
export function recordInterfaceEvents(): () => void {
  return useUi.subscribe((next, prev) => {
    for (const id of interfaceEventsFor(prev, next)) recordInterfaceEvent(id);
  });
}
