// The update notice's state beside the interface store: the last accepted
// UpdateState, visibility, what the user asked for during this launch and the
// dismissed revision. Offers never go back in revision; checks are coalesced
// into one `update_check` at a time.
import { createStore } from "zustand/vanilla";

export type UpdatePhase =
  | "idle" | "checking" | "available" | "downloading" | "verifying" | "stopping" | "installing" | "upToDate"
  | "failed" | "cancelled";

export interface UpdateState {
  revision: number;
  phase: UpdatePhase;
  retiring?: boolean;
  userInitiated?: boolean;
  offerId?: string | null;
  version?: string | null;
  build?: string | number | null;
  currentVersion?: string | null;
  currentBuild?: string | number | null;
  downloaded?: number;
  total?: number | null;
  notes?: string | null;
  detail?: string | null;
}

export interface NoticeState {
  current: UpdateState;
  visible: boolean;
  userAsked: boolean;
  installAsked: boolean;
  dismissed: number | null;
}

export const UNREACHABLE = "The update service could not be reached.";
const BUSY_PHASES: readonly UpdatePhase[] = ["downloading", "verifying", "stopping", "installing"];
const ALWAYS_SHOWN: readonly UpdatePhase[] = ["available", ...BUSY_PHASES];
const ASKED_SHOWN: readonly UpdatePhase[] = ["checking", "failed", "upToDate"];

export interface NoticeHost {
  invoke(cmd: "update_check" | "update_status" | "update_install" | "update_cancel", args?: object): Promise<unknown>;
  /** A retiring state: close voice mode and cancel every operation in flight. */
  retire(): void;
  /** The version the interface shows, from an accepted state. */
  setVersion(version: string, build: string | number | null): void;
}

export function createUpdateNotice(host: NoticeHost, version = "…") {
  const store = createStore<NoticeState>(() => ({
    current: { revision: 0, phase: "idle", currentVersion: version },
    visible: false,
    userAsked: false,
    installAsked: false,
    dismissed: null,
  }));
  let checking: Promise<void> | null = null;

  // `fromHost` is false for a state made here after a failure: it carries
  // whatever version the notice held (the placeholder before any answer), so
  // it must not change the version the interface shows.
  const accept = (state: unknown, fromHost: boolean): void => {
    const next = state as UpdateState | null;
    if (!next || typeof next !== "object" || typeof next.phase !== "string") return;
    const s = store.getState();
    const revision = typeof next.revision === "number" ? next.revision : 0;
    if (revision < s.current.revision) return;
    if (fromHost && next.currentVersion) host.setVersion(next.currentVersion, next.currentBuild ?? null);
    const asked = s.userAsked || s.installAsked || next.userInitiated === true;
    const visible =
      revision !== s.dismissed &&
      (ALWAYS_SHOWN.includes(next.phase) || (ASKED_SHOWN.includes(next.phase) && asked));
    store.setState({ current: { ...next, revision }, visible });
    if (next.retiring === true) host.retire();
  };
  const offer = (state: unknown): void => accept(state, true);
  const failed = (detail: string): void => accept({ ...store.getState().current, phase: "failed", detail }, false);

  const check = (userInitiated: boolean): Promise<void> => {
    if (userInitiated) store.setState({ userAsked: true, dismissed: null, visible: true });
    if (checking) return checking;
    const s = store.getState();
    if (!BUSY_PHASES.includes(s.current.phase)) store.setState({ current: { ...s.current, phase: "checking" } });
    checking = host
      .invoke("update_check", { userInitiated })
      .then(offer, () => failed(UNREACHABLE))
      .finally(() => {
        checking = null;
      });
    return checking;
  };

  const install = async (): Promise<void> => {
    const { current } = store.getState();
    if (current.phase !== "available" || !current.offerId) return;
    store.setState({ installAsked: true, current: { ...current, phase: "downloading", downloaded: 0, total: null } });
    try {
      offer(await host.invoke("update_install", { offerId: current.offerId }));
    } catch (reason) {
      failed(String(reason));
    }
  };

  const cancel = async (): Promise<void> => {
    const offerId = store.getState().current.offerId ?? "";
    try {
      offer(await host.invoke("update_cancel", { offerId }));
    } catch {
      try {
        offer(await host.invoke("update_status"));
      } catch {
        // The next "update://state" event tells.
      }
    }
  };

  const dismiss = (): void => {
    store.setState((s) => ({ userAsked: false, dismissed: s.current.revision, visible: false }));
  };

  return { store, offer, check, install, cancel, dismiss, retiring: () => store.getState().current.retiring === true };
}

export type UpdateNotice = ReturnType<typeof createUpdateNotice>;

export interface NoticeView {
  phase: UpdatePhase;
  title: string;
  detail: string;
  progress: number | null;
  spinner: boolean;
  buttons: ("Cancel update" | "Update" | "Try Again")[];
  closable: boolean;
}

const withBuild = (build: string | number | null | undefined) =>
  build !== null && build !== undefined && build !== "" ? ` (build ${build})` : "";

/** What the notice draws for a state. */
export function noticeView(state: UpdateState): NoticeView {
  const shown: UpdatePhase =
    state.phase === "stopping" ? "verifying" : state.phase === "cancelled" ? "idle" : state.phase;
  const v = state.currentVersion ?? "…";
  const offered = state.version
    ? state.version + (state.version === state.currentVersion ? withBuild(state.build) : "")
    : "update";
  let title: string;
  let detail: string;
  switch (shown) {
    case "available":
      title = `Tarnagent ${offered} is available`;
      detail = `You have ${v}. Update downloads the new version, then restarts Tarnagent.`;
      break;
    case "downloading":
      title = "Downloading your update";
      detail = "You can keep working while it downloads. Tarnagent will restart when it’s ready.";
      break;
    case "verifying":
      title = state.phase === "stopping" ? "Preparing to restart" : "Preparing your update";
      detail =
        state.phase === "stopping"
          ? "Finishing active work before the update installs."
          : "Verifying the download before installing. Your research and settings stay on this computer.";
      break;
    case "installing":
      title = "Restarting Tarnagent";
      detail = "Your research and settings will be here when the app reopens.";
      break;
    case "upToDate":
      title = "You’re up to date";
      detail = `You’re running Tarnagent ${v}${withBuild(state.currentBuild)}.`;
      break;
    case "failed":
      title = "The update couldn’t finish";
      detail = state.detail || "Try checking again in a moment. You can keep using Tarnagent.";
      break;
    default:
      title = "Checking for updates";
      detail = `Installed: ${v}. Checking the latest release…`;
  }
  const total = typeof state.total === "number" && state.total > 0 ? state.total : null;
  const progress = shown === "downloading" && total ? Math.min(1, (state.downloaded ?? 0) / total) : null;
  const busy = BUSY_PHASES.includes(state.phase);
  const buttons: NoticeView["buttons"] = [];
  if (state.phase === "downloading" || state.phase === "verifying" || state.phase === "stopping") buttons.push("Cancel update");
  if (state.phase === "available") buttons.push("Update");
  if (state.phase === "failed") buttons.push("Try Again");
  return {
    phase: shown,
    title,
    detail,
    progress,
    spinner: progress === null && (state.phase === "checking" || busy),
    buttons,
    closable: !busy,
  };
}
