// The shell's own host commands, for the views of the frame and of every
// screen that offers them (restarting the engine, the tray, the update state).
// A refusal rejects with the host's text; the caller decides what to show.
import type { QueryClient } from "@tanstack/react-query";
import { z } from "zod";
import { invoke } from "../host/host";
import { callChecked, callOperation } from "./bridge";
import type { MirrorSnapshot } from "../tray/snapshot";

export const restartCore = () => invoke("core_restart");
export const quitApp = () => invoke("quit_app");
export const showMain = () => invoke("show_main");
export const readTrayMirror = () => invoke("tray_mirror_get");
export const publishTrayMirror = (snapshot: MirrorSnapshot) => invoke("tray_mirror_set", { snapshot });
export const readUpdateStatus = () => invoke("update_status");

/** The engine's uptime and version, as the status chip's card shows them. */
const EngineFacts = z.looseObject({ uptime_s: z.number().optional(), version: z.string().optional() });
export const readEngineFacts = async () => (await callChecked(EngineFacts, "state.get")).data;

/** The book's overview as the core sends it; the tray takes what it can read of it. */
export const readOverviewForTray = async () => (await callOperation("portfolio.overview")).data;

/**
 * Marks every cached read stale, so each read on screen is read again now.
 * This is the palette's "Refresh now": a refresh of reads, not a write.
 */
export const refreshAllReads = (queryClient: QueryClient): void => void queryClient.invalidateQueries();
