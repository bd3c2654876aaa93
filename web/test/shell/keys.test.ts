import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createCompositionTracker, handleEscape, handleKeyDown } from "../../src/shell/keys";
import { INITIAL, type Phase, ui, useUi } from "../../src/shell/store";

const queryClient = new QueryClient();
const checkForUpdates = vi.fn();
const deps = { queryClient, checkForUpdates };

function press(init: KeyboardEventInit & { keyCode?: number }, target: EventTarget = document.body): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  if (init.keyCode !== undefined) Object.defineProperty(e, "keyCode", { value: init.keyCode });
  Object.defineProperty(e, "target", { value: target });
  handleKeyDown(e, deps);
  return e;
}

beforeEach(() => {
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", coreState: "ready", session: { email: "a", provider: "google", exp: null } });
  checkForUpdates.mockClear();
  document.body.innerHTML = "";
});
afterEach(() => {
  document.body.innerHTML = "";
});

describe("the key map", () => {
  it("Ctrl+U checks for updates in every phase", () => {
    for (const phase of ["launching", "unpacked", "sign-in", "setup", "onboarding", "shell"] as Phase[]) {
      useUi.setState({ phase });
      const e = press({ key: "u", ctrlKey: true });
      expect(e.defaultPrevented, phase).toBe(true);
    }
    expect(checkForUpdates).toHaveBeenCalledTimes(6);
    press({ key: "U", ctrlKey: true, shiftKey: true });
    expect(checkForUpdates).toHaveBeenCalledTimes(6);
  });

  it("Ctrl+1..6 show the surfaces, by key or key code; Ctrl+7..9 do nothing; only in the shell", () => {
    const surfaces = ["research", "chat", "portfolio", "market", "news", "settings"];
    surfaces.forEach((surface, i) => {
      press({ key: String(i + 1), ctrlKey: true });
      expect(ui().selection, `Ctrl+${i + 1}`).toBe(surface);
    });
    press({ key: "&", code: "Digit1", ctrlKey: true });
    expect(ui().selection, "by code").toBe("research");
    for (const n of ["7", "8", "9"]) {
      press({ key: n, ctrlKey: true });
      expect(ui().selection, `Ctrl+${n}`).toBe("research");
    }
    press({ key: "2", ctrlKey: true, altKey: true });
    expect(ui().selection, "with Alt").toBe("research");
    useUi.setState({ phase: "setup" });
    press({ key: "2", ctrlKey: true });
    expect(ui().selection, "outside the shell").toBe("research");
  });

  it("Ctrl+Shift+V: left to a text field while voice is closed, closes voice from anywhere", () => {
    const input = document.body.appendChild(document.createElement("input"));
    const typed = press({ key: "V", ctrlKey: true, shiftKey: true }, input);
    expect([typed.defaultPrevented, ui().voiceOpen]).toEqual([false, false]);
    press({ key: "V", ctrlKey: true, shiftKey: true });
    expect(ui().voiceOpen).toBe(true);
    press({ key: "V", ctrlKey: true, shiftKey: true }, input);
    expect(ui().voiceOpen).toBe(false);
    useUi.setState({ conn: "disconnected" });
    press({ key: "V", ctrlKey: true, shiftKey: true });
    expect(ui().voiceOpen, "no core").toBe(false);
  });

  it("Ctrl+R never reloads; while disconnected it does nothing, connected it refreshes", async () => {
    queryClient.setQueryData(["state"], 1);
    useUi.setState({ conn: "disconnected" });
    const e = press({ key: "r", ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    expect(queryClient.getQueryState(["state"])?.isInvalidated).toBe(false);
    expect(press({ key: "F5" }).defaultPrevented).toBe(true);
    useUi.setState({ conn: "connected" });
    press({ key: "r", ctrlKey: true });
    await Promise.resolve();
    expect(queryClient.getQueryState(["state"])?.isInvalidated).toBe(true);
    useUi.setState({ selection: "news" });
    press({ key: "r", ctrlKey: true });
    expect(ui().newsUpdateTick).toBe(1);
  });

  it("a modal holding the focus lets only zoom (and closing voice) through", () => {
    const dialog = document.body.appendChild(document.createElement("div"));
    dialog.setAttribute("aria-modal", "true");
    const button = dialog.appendChild(document.createElement("button"));
    button.focus();
    press({ key: "3", ctrlKey: true });
    press({ key: "k", ctrlKey: true });
    expect([ui().selection, ui().showPalette]).toEqual(["chat", false]);
    press({ key: "=", ctrlKey: true });
    expect(ui().zoom).toBe(1.1);
    press({ key: "V", ctrlKey: true, shiftKey: true });
    expect(ui().voiceOpen, "opening voice is held back").toBe(false);
    useUi.setState({ voiceOpen: true });
    press({ key: "V", ctrlKey: true, shiftKey: true });
    expect(ui().voiceOpen, "closing passes").toBe(false);
  });

  it("zoom keys, the palette, settings, a new chat, the side column and supply-data", () => {
    press({ key: "+", ctrlKey: true, shiftKey: true });
    press({ key: "-", ctrlKey: true });
    press({ key: "-", ctrlKey: true });
    expect(ui().zoom).toBe(0.9);
    press({ key: "0", ctrlKey: true });
    expect(ui().zoom).toBe(1);
    press({ key: "k", ctrlKey: true });
    expect(ui().showPalette).toBe(true);
    press({ key: ",", ctrlKey: true });
    expect(ui().selection).toBe("settings");
    useUi.setState({ chatSessionId: "s1", chatDraft: "old", chatEpoch: 0 });
    press({ key: "n", ctrlKey: true });
    expect([ui().selection, ui().chatSessionId, ui().chatDraft, ui().chatDrafts, ui().chatEpoch, ui().composerFocusToken]).toEqual(["chat", null, "", { s1: "old" }, 1, 1]);
    press({ key: "s", ctrlKey: true, altKey: true });
    expect(ui().hiddenSideColumns).toEqual(["chat"]);
    useUi.setState({ selection: "market" });
    press({ key: "s", ctrlKey: true, altKey: true });
    expect(ui().hiddenSideColumns).toEqual(["chat"]);
    const supplied = vi.fn();
    window.addEventListener("tarnagent:supply-data", supplied);
    press({ key: "i", ctrlKey: true, altKey: true });
    window.removeEventListener("tarnagent:supply-data", supplied);
    expect(supplied).toHaveBeenCalledOnce();
  });
});

describe("the Escape chain", () => {
  const escape = (tracker = createCompositionTracker(), keyCode = 27) => {
    const e = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    Object.defineProperty(e, "keyCode", { value: keyCode });
    handleEscape(e, tracker);
    return e;
  };

  it("closes the palette, then the open subject, then returns from news or settings", () => {
    useUi.setState({ selection: "research", lastWorkspaceItem: "research", showPalette: true, researchOpenSubject: "INFY" });
    escape();
    expect([ui().showPalette, ui().researchOpenSubject]).toEqual([false, "INFY"]);
    escape();
    expect(ui().researchOpenSubject).toBeNull();
    ui().select("settings");
    escape();
    expect(ui().selection).toBe("research");
    expect(escape().defaultPrevented, "nothing left to close").toBe(false);
  });

  it("key code 229 within 500 ms after a composition ended is the input method's", () => {
    let now = 1000;
    const tracker = createCompositionTracker(() => now);
    useUi.setState({ selection: "news" });
    tracker.start();
    escape(tracker);
    expect(ui().selection, "while composing").toBe("news");
    tracker.end();
    now += 499;
    escape(tracker, 229);
    expect(ui().selection, "229 at 499 ms").toBe("news");
    now += 2;
    escape(tracker, 229);
    expect(ui().selection, "229 at 501 ms").toBe("chat");
  });
});
