// The key map: one key-down listener for the shortcuts and a separate one for
// the Escape chain, which waits out input-method compositions.
import type { QueryClient } from "@tanstack/react-query";
import { hasOpenLayer } from "../shared/layers";
import { primaryModifier } from "./platform";
import { type DeskTab, type Surface, isDeskTab, ui } from "./store";

export interface KeyDeps {
  queryClient: QueryClient;
  /** A user-initiated update check. */
  checkForUpdates(): void;
}

const NUMBERED: readonly Surface[] = ["research", "chat", "portfolio", "market", "news", "settings"];

const isTextField = (target: EventTarget | null): boolean => {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return el.isContentEditable || el.closest("input, textarea, select, [contenteditable='true']") !== null;
};

/** Whether a modal dialog of the interface holds the focus. */
export const modalHasFocus = (): boolean =>
  typeof document !== "undefined" && document.activeElement?.closest("[aria-modal='true']") != null;

const digit = (e: KeyboardEvent): number | null => {
  if (/^[0-9]$/.test(e.key)) return Number(e.key);
  const m = /^(?:Digit|Numpad)([0-9])$/.exec(e.code);
  return m ? Number(m[1]) : null;
};

export function handleKeyDown(e: KeyboardEvent, deps: KeyDeps): void {
  const ctrl = primaryModifier(e);
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  // Never a reload of the page.
  if (e.key === "F5" || (ctrl && !e.altKey && key === "r")) e.preventDefault();

  if (ctrl && !e.altKey && !e.shiftKey && key === "u") {
    e.preventDefault();
    deps.checkForUpdates();
    return;
  }
  const s = ui();
  if (s.phase !== "shell" || !ctrl) return;

  const zoomKey = !e.altKey && (key === "+" || key === "=" || key === "-" || key === "0");
  const voiceKey = e.shiftKey && !e.altKey && key === "v";
  if (modalHasFocus() && !zoomKey && !(voiceKey && s.voiceOpen)) return;

  if (e.altKey && !e.shiftKey && key === "s") {
    if (isDeskTab(s.selection) && s.selection !== "market") {
      e.preventDefault();
      s.toggleSideColumn(s.selection as DeskTab);
    }
    return;
  }
  if (e.altKey && !e.shiftKey && key === "i") {
    e.preventDefault();
    window.dispatchEvent(new Event("tarnagent:supply-data"));
    return;
  }
  const n = !e.altKey && !e.shiftKey ? digit(e) : null;
  if (n !== null && n >= 1 && n <= 9) {
    e.preventDefault();
    const surface = NUMBERED[n - 1];
    if (surface) s.show(surface);
    return;
  }
  if (voiceKey) {
    const connected = s.conn === "connected";
    if (!s.voiceOpen && isTextField(e.target)) return;
    if (connected || s.voiceOpen) {
      e.preventDefault();
      s.setVoiceOpen(!s.voiceOpen);
    }
    return;
  }
  if (e.altKey) return;
  if (zoomKey) {
    e.preventDefault();
    if (key === "+" || key === "=") s.zoomIn();
    else if (key === "-") s.zoomOut();
    else s.resetZoom();
    return;
  }
  if (e.shiftKey) return;
  switch (key) {
    case "n":
      e.preventDefault();
      s.newChat();
      ui().focusComposer();
      return;
    case "k":
      e.preventDefault();
      s.setShowPalette(true);
      return;
    case ",":
      e.preventDefault();
      s.select("settings");
      return;
    case "r":
      if (s.conn !== "connected") return;
      if (s.selection === "news") s.requestNewsUpdate();
      else void deps.queryClient.invalidateQueries();
  }
}

/** Tracks input-method compositions for the Escape chain. */
export function createCompositionTracker(now: () => number = () => performance.now()) {
  let composing = false;
  let endedAt = -Infinity;
  return {
    start() {
      composing = true;
    },
    end() {
      composing = false;
      endedAt = now();
    },
    isComposing(e: KeyboardEvent): boolean {
      return composing || e.isComposing || (e.keyCode === 229 && now() - endedAt < 500);
    },
  };
}

export function handleEscape(e: KeyboardEvent, composition: { isComposing(e: KeyboardEvent): boolean }): void {
  if (e.key !== "Escape" || e.defaultPrevented || composition.isComposing(e)) return;
  // The topmost layer over the page closes first, on its own listener.
  if (hasOpenLayer()) return;
  const s = ui();
  if (s.phase !== "shell") return;
  if (s.showPalette) {
    s.setShowPalette(false);
  } else if (s.selection === "research" && (s.researchOpenSubject || s.ipoOpenOfferingID)) {
    s.openResearchSubject(null);
    s.openIPO(null);
  } else if (s.selection === "news" || s.selection === "settings") {
    s.returnToWorkspace();
  } else return;
  e.preventDefault();
}

/** The web view's context menu only where text is selected or edited. */
export function handleContextMenu(e: MouseEvent): void {
  if (e.defaultPrevented) return;
  if (String(window.getSelection?.() ?? "") !== "") return;
  if (isTextField(e.target)) return;
  e.preventDefault();
}
