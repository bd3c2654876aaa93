// The shell's own host commands, for the views of the frame and of every
// screen that offers them (restarting the engine, the tray, the update state).
// A refusal rejects with the host's text; the caller decides what to show.
import { invoke } from "../host/host";
import type { MirrorSnapshot } from "../tray/snapshot";

export const restartCore = () => invoke("core_restart");
export const quitApp = () => invoke("quit_app");
export const showMain = () => invoke("show_main");
export const readTrayMirror = () => invoke("tray_mirror_get");
export const publishTrayMirror = (snapshot: MirrorSnapshot) => invoke("tray_mirror_set", { snapshot });
export const readUpdateStatus = () => invoke("update_status");
