// One Escape closes one layer: the topmost dialog, sheet or menu on screen,
// wherever the focus is; the shell's own Escape (back from settings or news)
// only when none is; a field that handles the key itself keeps it. A layer
// on a tab the user left takes no Escape, and a menu closes when its tab is
// hidden, when the focus leaves it and on a press outside it.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { type ReactNode, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChatDesk } from "../../src/screens/chat/ChatView";
import { ConfirmDialog, Dialog, RowMenu } from "../../src/shared/parts";
import { SurfaceShown, hasOpenLayer } from "../../src/shared/layers";
import { TIP_DELAY_MS, startTips } from "../../src/shared/tips";
import { setHostBridge } from "../../src/host/host";
import { AccountFooter } from "../../src/shell/AccountFooter";
import { Shell } from "../../src/shell/Shell";
import { createCompositionTracker, handleEscape } from "../../src/shell/keys";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { StatusChip } from "../../src/status/StatusChip";
import { installFakeHost, settle } from "../../test-support/host";

// A settings sheet with two inline editors (one stops the key, one only
// marks it handled) and a menu whose item asks for a
// confirmation over the sheet.
function SheetOverSettings() {
  const [sheet, setSheet] = useState(true);
  const [confirm, setConfirm] = useState(false);
  const [draft, setDraft] = useState("typed");
  const [note, setNote] = useState("kept");
  return (
    <>
      {sheet && (
        <Dialog title="Sheet" onClose={() => setSheet(false)}>
          <input
            aria-label="Label"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.stopPropagation();
                setDraft("");
              }
            }}
          />
          <input
            aria-label="Note"
            value={note}
            onChange={(e) => setNote(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                setNote("");
              }
            }}
          />
          <RowMenu label="Sheet actions" items={[{ label: "Disconnect…", run: () => setConfirm(true) }]} />
        </Dialog>
      )}
      {confirm && <ConfirmDialog title="Disconnect?" body="Gone." action="Disconnect" onCancel={() => setConfirm(false)} onConfirm={() => setConfirm(false)} />}
    </>
  );
}

const shellEscape = (() => {
  const tracker = createCompositionTracker();
  return (e: KeyboardEvent) => handleEscape(e, tracker);
})();

/** What a user would see: the dialogs open, whether the menu is, the surface and the field's text. */
const seen = () => ({
  dialogs: screen.queryAllByRole("dialog").map((d) => d.querySelector("h2")?.textContent),
  menu: screen.queryByRole("menu") !== null,
  surface: ui().selection,
  draft: (screen.queryByRole("textbox", { name: "Label" }) as HTMLInputElement | null)?.value ?? null,
  note: (screen.queryByRole("textbox", { name: "Note" }) as HTMLInputElement | null)?.value ?? null,
});

const escape = (init: KeyboardEventInit = {}) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape", ...init });
const blur = () => (document.activeElement as HTMLElement | null)?.blur();
const openMenu = () => fireEvent.click(screen.getByRole("button", { name: "Sheet actions" }));
const openConfirm = () => {
  openMenu();
  fireEvent.click(screen.getByRole("menuitem", { name: "Disconnect…" }));
};

type Seen = ReturnType<typeof seen>;
const state = (dialogs: string[], surface: Seen["surface"], extra: Partial<Seen> = {}): Seen => ({
  dialogs,
  menu: false,
  surface,
  draft: dialogs.includes("Sheet") ? "typed" : null,
  note: dialogs.includes("Sheet") ? "kept" : null,
  ...extra,
});

// Each row: what is done before each Escape, and what is seen after it.
const ROWS: readonly (readonly [row: string, steps: readonly (readonly [before: () => void, init: KeyboardEventInit, after: Seen])[]])[] = [
  [
    "the sheet, focus on the page as a native dialog leaves it",
    [
      [blur, {}, state([], "settings")],
      [() => {}, {}, state([], "chat")],
    ],
  ],
  [
    "a confirmation over the sheet, focus on the page",
    [
      [
        () => {
          openConfirm();
          blur();
        },
        {},
        state(["Sheet"], "settings"),
      ],
      [() => {}, {}, state([], "settings")],
    ],
  ],
  ["a confirmation over the sheet, focus in it", [[openConfirm, {}, state(["Sheet"], "settings")]]],
  ["the sheet's menu, focus in the menu", [[openMenu, {}, state(["Sheet"], "settings")]]],
  [
    "the menu, focus on the page",
    [
      [
        () => {
          openMenu();
          blur();
        },
        {},
        state(["Sheet"], "settings"),
      ],
    ],
  ],
  ["a field that handles Escape itself", [[() => screen.getByRole("textbox", { name: "Label" }).focus(), {}, state(["Sheet"], "settings", { draft: "" })]]],
  ["a field that marks the key handled", [[() => screen.getByRole("textbox", { name: "Note" }).focus(), {}, state(["Sheet"], "settings", { note: "" })]]],
  ["a key still in an input method's composition", [[blur, { isComposing: true }, state(["Sheet"], "settings")]]],
];

describe("one Escape closes one layer", () => {
  beforeEach(() => {
    useUi.setState({ ...INITIAL, phase: "shell", selection: "settings", lastWorkspaceItem: "chat" });
    // The shell listens before any layer opens, as it does from the page's start.
    window.addEventListener("keydown", shellEscape);
  });
  afterEach(() => {
    cleanup();
    window.removeEventListener("keydown", shellEscape);
  });

  it.each(ROWS)("%s", (row, steps) => {
    render(<SheetOverSettings />);
    steps.forEach(([before, init, after], i) => {
      before();
      escape(init);
      expect(seen(), `${row}, Escape ${i + 1}`).toEqual(after);
    });
  });

  it("the menu gives the focus back to its button, and a closed layer leaves the stack", () => {
    render(<SheetOverSettings />);
    openMenu();
    escape();
    expect(document.activeElement, "focus after the menu").toBe(screen.getByRole("button", { name: "Sheet actions" }));
    escape();
    expect(hasOpenLayer(), "after the sheet").toBe(false);
    render(<SheetOverSettings />);
    expect(hasOpenLayer(), "a sheet drawn again").toBe(true);
    cleanup();
    expect(hasOpenLayer(), "after unmounting").toBe(false);
  });
});

// The chat tab as the shell keeps it: mounted while another surface is shown,
// hidden and inert, telling what it holds whether it is shown.
function ChatTab({ children }: { children: ReactNode }) {
  const shown = useUi((s) => s.selection === "chat");
  return (
    <section aria-label="Chat tab" hidden={!shown} inert={!shown}>
      <SurfaceShown.Provider value={shown}>{children}</SurfaceShown.Provider>
    </section>
  );
}

function DialogOnTab({ overPage = false }: { overPage?: boolean }) {
  const [onTab, setOnTab] = useState(true);
  const [over, setOver] = useState(overPage);
  return (
    <>
      {over && (
        <Dialog title="Over the page" onClose={() => setOver(false)}>
          <button type="button">In the page's dialog</button>
        </Dialog>
      )}
      <ChatTab>
        {onTab && (
          <Dialog title="On the tab" onClose={() => setOnTab(false)}>
            <button type="button">In the tab's dialog</button>
          </Dialog>
        )}
      </ChatTab>
    </>
  );
}

const MENUS: readonly (readonly [name: string, draw: () => ReactNode, button: () => HTMLElement, menu: string])[] = [
  ["a row menu", () => <RowMenu label="Row actions" items={[{ label: "Rename…", run: () => {} }]} />, () => screen.getByRole("button", { name: "Row actions" }), "Row actions"],
  ["the account menu", () => <AccountFooter />, () => screen.getByRole("button", { name: /Not signed in/ }), "Account menu"],
];

function ChatOnTab() {
  const shown = useUi((s) => s.selection === "chat");
  return <ChatDesk shown={shown} />;
}

function MenuOnTab({ draw }: { draw: () => ReactNode }) {
  return (
    <>
      <ChatTab>{draw()}</ChatTab>
      <button type="button">Elsewhere</button>
    </>
  );
}

describe("what is not on screen takes no Escape, and how a menu closes", () => {
  const shellEscape = (() => {
    const tracker = createCompositionTracker();
    return (e: KeyboardEvent) => handleEscape(e, tracker);
  })();
  beforeEach(() => {
    useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "chat", lastWorkspaceItem: "chat" });
    window.addEventListener("keydown", shellEscape);
  });
  afterEach(() => {
    cleanup();
    setHostBridge(null);
    window.removeEventListener("keydown", shellEscape);
  });
  const dialogs = () => screen.queryAllByRole("dialog", { hidden: true }).map((d) => d.querySelector("h2")?.textContent);

  it("a dialog left open on a tab the user left: Escape goes back to the workspace, then closes it once it is shown", () => {
    render(<DialogOnTab />);
    (document.activeElement as HTMLElement | null)?.blur();
    act(() => ui().show("news"));
    escape();
    expect([ui().selection, dialogs()], "Escape on news").toEqual(["chat", ["On the tab"]]);
    escape();
    expect([ui().selection, dialogs()], "Escape back on chat").toEqual(["chat", []]);
  });

  it("a dialog over the page closes before one opened later on a tab the user left", () => {
    render(<DialogOnTab overPage />);
    act(() => ui().show("news"));
    expect(hasOpenLayer(), "the page's dialog is open").toBe(true);
    escape();
    expect([ui().selection, dialogs()], "first Escape").toEqual(["news", ["On the tab"]]);
    expect(hasOpenLayer(), "only the tab's dialog, out of sight").toBe(false);
    escape();
    expect([ui().selection, dialogs()], "second Escape").toEqual(["chat", ["On the tab"]]);
  });

  // Each way: what is done with the menu open, whether it is still open, and
  // where the focus is after it ("button": the menu's button; "item": its first item).
  const WAYS: readonly (readonly [way: string, act: (menu: HTMLElement) => void, open: boolean, focus: string])[] = [
    ["Escape", () => escape(), false, "button"],
    ["the focus moving to a control outside", () => screen.getByRole("button", { name: "Elsewhere" }).focus(), false, "Elsewhere"],
    ["a press outside", () => fireEvent.pointerDown(screen.getByRole("button", { name: "Elsewhere" })), false, "item"],
    ["a press on the page's body", () => fireEvent.pointerDown(document.body), false, "item"],
    ["a press inside the menu", (menu) => fireEvent.pointerDown(menu), true, "item"],
    ["the focus moving to the menu's button", () => (document.querySelector("[aria-haspopup='menu']") as HTMLElement).focus(), true, "button"],
    ["its tab hidden by a switch to news", () => ui().show("news"), false, "item"],
  ];
  describe.each(MENUS)("%s", (_name, draw, buttonOf, menuName) => {
    it.each(WAYS)("%s", (way, step, open, focus) => {
      render(<MenuOnTab draw={draw} />);
      const button = buttonOf();
      fireEvent.click(button);
      const menu = screen.getByRole("menu", { name: menuName });
      const item = screen.getAllByRole("menuitem")[0]!;
      expect(document.activeElement, "the first item takes the focus").toBe(item);
      act(() => step(menu));
      expect(screen.queryByRole("menu", { hidden: true }) !== null, `${way}: open`).toBe(open);
      const want = focus === "button" ? button : focus === "item" ? item : screen.getByRole("button", { name: focus });
      if (focus !== "item" || open) expect(document.activeElement, `${way}: focus`).toBe(want);
      expect(hasOpenLayer(), `${way}: a layer on screen`).toBe(open);
    });
  });

  it("the account button's tip is not drawn over its open menu", () => {
    vi.useFakeTimers();
    const stop = startTips(document);
    try {
      render(<AccountFooter />);
      const button = screen.getByRole("button", { name: /Not signed in/ });
      const tip = () => {
        const drawn = screen.queryByRole("tooltip", { hidden: true });
        return drawn && !(drawn as HTMLElement).hidden ? drawn.textContent : null;
      };
      const rest = () => {
        fireEvent.pointerOver(button);
        act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
      };
      rest();
      expect(tip(), "closed").toBe("Account, settings and sign-out");
      fireEvent.click(button);
      screen.getByRole("menu", { name: "Account menu" });
      expect(tip(), "open").toBeNull();
      rest();
      expect(tip(), "the pointer resting on it again while open").toBeNull();
      escape();
      fireEvent.pointerOut(button, { relatedTarget: document.body });
      rest();
      expect(tip(), "closed again").toBe("Account, settings and sign-out");
    } finally {
      stop();
      vi.useRealTimers();
    }
  });

  // Each way: what is done with the chip's popover open, and whether it is still open.
  const CHIP_WAYS: readonly (readonly [way: string, act: (popover: HTMLElement) => void, open: boolean])[] = [
    ["Escape", () => escape(), false],
    ["the focus moving to a control outside (the composer, the chat list)", () => screen.getByRole("button", { name: "Elsewhere" }).focus(), false],
    ["a press outside", () => fireEvent.pointerDown(screen.getByRole("button", { name: "Elsewhere" })), false],
    ["a press on the page's body", () => fireEvent.pointerDown(document.body), false],
    ["a desk tab switch (Ctrl+3)", () => ui().show("portfolio"), false],
    ["a switch to news", () => ui().show("news"), false],
    ["a press inside the popover", (popover) => fireEvent.pointerDown(popover), true],
    ["the focus moving back to the chip", () => (screen.getByRole("button", { expanded: true }) as HTMLElement).focus(), true],
  ];
  it.each(CHIP_WAYS)("the status chip's popover and %s", (way, step, open) => {
    render(
      <QueryClientProvider client={new QueryClient()}>
        <StatusChip />
        <button type="button">Elsewhere</button>
      </QueryClientProvider>,
    );
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    const popover = screen.getByRole("dialog", { name: "Tarn status" });
    popover.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
    act(() => step(popover));
    expect(screen.queryByRole("dialog", { name: "Tarn status" }) !== null, `${way}: open`).toBe(open);
    expect(hasOpenLayer(), `${way}: a layer on screen`).toBe(open);
  });

  it("through the shell's own tabs: a menu and the chip's popover left open close when another tab is shown", async () => {
    installFakeHost();
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <Shell />
      </QueryClientProvider>,
    );
    await act(() => settle(30));
    const open = () => [...document.querySelectorAll("[role='menu'], [role='dialog']")].map((el) => el.getAttribute("aria-label"));
    fireEvent.click(screen.getByRole("button", { name: /Not signed in/ }));
    expect(open(), "the account menu on chat").toEqual(["Account menu"]);
    act(() => ui().show("portfolio"));
    expect(open(), "after Ctrl+3").toEqual([]);
    act(() => ui().show("chat"));
    expect(open(), "back on chat").toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: /Ready/ }));
    expect(open(), "the chip's popover").toEqual(["Tarn status"]);
    act(() => ui().show("market"));
    expect(open(), "after Ctrl+4").toEqual([]);
  });

  /** The chip alone, its popover opened; answers the chip. */
  const openChip = (): HTMLElement => {
    render(
      <QueryClientProvider client={new QueryClient()}>
        <StatusChip />
      </QueryClientProvider>,
    );
    const chip = screen.getByRole("button", { expanded: false });
    fireEvent.click(chip);
    return chip;
  };

  it("the status chip's popover closes on Escape before the shell leaves news, and the focus is back on the chip", async () => {
    useUi.setState({ conn: "disconnected", selection: "news" });
    const chip = openChip();
    screen.getByRole("dialog", { name: "Tarn status" }).querySelector("button")?.focus();
    escape();
    expect([screen.queryByRole("dialog"), document.activeElement, ui().selection], "first Escape").toEqual([null, chip, "news"]);
    escape();
    expect(ui().selection, "second Escape").toBe("chat");
  });

  it("the status popover's Support closes it, the focus back on the chip, before Settings is shown", () => {
    useUi.setState({ conn: "connected", selection: "research" });
    const chip = openChip();
    const support = screen.getByRole("button", { name: "Support" });
    support.focus();
    // Where the focus is when the shell switches to Settings: a switch hides
    // the surface the focus was on, and a focus inside the closing popover
    // would be lost to the page.
    let atSwitch: Element | null | undefined;
    const unwatch = useUi.subscribe((s, before) => {
      if (s.selection !== before.selection) atSwitch = document.activeElement;
    });
    fireEvent.click(support);
    unwatch();
    expect(atSwitch, "the focus at the switch").toBe(chip);
    expect([ui().selection, ui().settingsPane, screen.queryByRole("dialog"), hasOpenLayer(), document.activeElement], "after").toEqual([
      "settings",
      "support",
      null,
      false,
      chip,
    ]);
  });

  it("the chat switcher closes on Escape through the same stack, and the focus is back on the chat's title", async () => {
    installFakeHost({
      handlers: {
        core_request: (args: { operation: string }) => [200, args.operation === "chat.sessions" ? { sessions: [] } : {}],
        cancel_core_request: () => null,
      },
    });
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <ChatTab>
          <ChatOnTab />
        </ChatTab>
      </QueryClientProvider>,
    );
    await act(() => settle(30));
    const title = screen.getByRole("button", { name: "New chat", expanded: false });
    fireEvent.click(title);
    const switcher = screen.getByRole("dialog", { name: "Chats" });
    (switcher.querySelector("input") as HTMLInputElement).focus();
    expect(hasOpenLayer(), "the switcher is a layer").toBe(true);
    escape();
    expect([screen.queryByRole("dialog", { name: "Chats" }), ui().showChatSwitcher, document.activeElement], "after Escape").toEqual([null, false, title]);
    act(() => ui().setShowChatSwitcher(true));
    act(() => ui().show("news"));
    expect([ui().showChatSwitcher, hasOpenLayer()], "closed when the chat tab is left").toEqual([false, false]);
  });
});
