// Everything the main page starts besides drawing: the automatic update check,
// interface events, zoom, the key map and the launch (or what beginMainPage
// began at load, which it takes over). Answers the function that ends it all.
import { handleContextMenu, handleEscape, handleKeyDown, createCompositionTracker } from "./keys";
import { runLaunch } from "./launch";
import { PLATFORM } from "./platform";
import { queryClient, recordInterfaceEvents, shellDeps, updateNotice } from "./runtime";
import { useUi } from "./store";
import { applyZoom } from "./zoom";

let begun: { stopRecording: () => void; launch: Promise<() => void> } | null = null;

/**
 * Begins, when the program loads and before the page draws, what must not
 * wait for the first paint and the effects after it: the recording of
 * interface events, then the launch (its subscriptions and `bootstrap`). The
 * main page's start takes them over. The update check stays with the start:
 * the notice asks the host's state when it is first drawn, before the check.
 */
export function beginMainPage(): void {
  if (begun) return;
  begun = { stopRecording: recordInterfaceEvents(), launch: runLaunch(shellDeps) };
}

export function startMainPage(): () => void {
  document.documentElement.dataset.os = PLATFORM;
  const early = begun;
  begun = null;
  void updateNotice.check(false);
  const stopRecording = early?.stopRecording ?? recordInterfaceEvents();
  applyZoom(useUi.getState().zoom);
  const stopZoom = useUi.subscribe((s, prev) => {
    if (s.zoom !== prev.zoom) applyZoom(s.zoom);
  });

  const keyDeps = { queryClient, checkForUpdates: () => void updateNotice.check(true) };
  const composition = createCompositionTracker();
  const onKey = (e: KeyboardEvent) => handleKeyDown(e, keyDeps);
  const onEscape = (e: KeyboardEvent) => handleEscape(e, composition);
  const onStart = () => composition.start();
  const onEnd = () => composition.end();
  window.addEventListener("keydown", onKey);
  window.addEventListener("keydown", onEscape);
  window.addEventListener("compositionstart", onStart, true);
  window.addEventListener("compositionend", onEnd, true);
  window.addEventListener("contextmenu", handleContextMenu);

  let stopLaunch: (() => void) | null = null;
  let ended = false;
  const launch = early?.launch ?? runLaunch(shellDeps);
  void launch.then((stop) => (ended ? stop() : (stopLaunch = stop)));

  // The earlier edition's settings and microphone, only inside the host.
  let stopMicrophone: (() => void) | null = null;
  if (window.__TARN__) {
    void import("../screens/first-run/api/heron").then(async (heron) => {
      await heron.runHeronImport();
      if (!ended) stopMicrophone = heron.watchImportedMicrophone();
    });
  }

  return () => {
    ended = true;
    stopLaunch?.();
    stopMicrophone?.();
    stopRecording();
    stopZoom();
    window.removeEventListener("keydown", onKey);
    window.removeEventListener("keydown", onEscape);
    window.removeEventListener("compositionstart", onStart, true);
    window.removeEventListener("compositionend", onEnd, true);
    window.removeEventListener("contextmenu", handleContextMenu);
  };
}
