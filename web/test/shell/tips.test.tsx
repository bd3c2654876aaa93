// The page's one tip: it shows after the pointer rests on a control with a
// tip, says the control's current text, and is gone when the control goes,
// opens a menu or popover, or a dialog comes over it; and it lies under every
// layer, in the one order the page's sheets draw them.
import fs from "node:fs";
import path from "node:path";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "../../src/shared/parts";
import { TIP_DELAY_MS, startTips } from "../../src/shared/tips";
import { AccountFooter } from "../../src/shell/AccountFooter";
import { INITIAL, useUi } from "../../src/shell/store";
import { StatusChip } from "../../src/status/StatusChip";

const withQueries = (el: ReactElement) => <QueryClientProvider client={new QueryClient()}>{el}</QueryClientProvider>;
const button = (name: string | RegExp) => screen.getByRole("button", { name });

/** The tip's text while it is drawn, else null. */
const shownTip = (): string | null => {
  const tip = document.querySelector<HTMLElement>("[role=tooltip]");
  return tip && !tip.hidden ? tip.textContent : null;
};

// Each row: what is drawn, the control the pointer rests on, its tip then,
// what changes next, and the tip after it (null: none drawn).
const ROWS: readonly (readonly [
  row: string,
  first: () => ReactElement,
  control: () => HTMLElement,
  before: string,
  change: (rerender: (el: ReactElement) => void) => void,
  after: string | null,
])[] = [
  [
    "its control goes (the voice card closes)",
    () => <button data-tip="Close voice mode">Close voice mode</button>,
    () => button("Close voice mode"),
    "Close voice mode",
    (rerender) => rerender(<p>Closed</p>),
    null,
  ],
  [
    "a field takes its button's place",
    () => <button data-tip="Rename — stored here only">Rename</button>,
    () => button("Rename"),
    "Rename — stored here only",
    (rerender) => rerender(<input aria-label="Display name" defaultValue="Asha" />),
    null,
  ],
  [
    "its label changes (the side column hidden)",
    () => <button data-tip="Hide the chat list (Alt+S)">Chat list</button>,
    () => button("Chat list"),
    "Hide the chat list (Alt+S)",
    (rerender) => rerender(<button data-tip="Show the chat list (Alt+S)">Chat list</button>),
    "Show the chat list (Alt+S)",
  ],
  [
    "it opens its menu (the account button)",
    () => <AccountFooter />,
    () => button(/Not signed in/),
    "Account, settings and sign-out",
    () => fireEvent.click(button(/Not signed in/)),
    null,
  ],
  [
    "it opens its popover (the status chip)",
    () => withQueries(<StatusChip />),
    () => screen.getByRole("button", { expanded: false }),
    "",
    () => fireEvent.click(screen.getByRole("button", { expanded: false })),
    null,
  ],
  [
    "a dialog opens over it (a shortcut while the pointer rests)",
    () => <button data-tip="Settings (Ctrl+,)">Settings</button>,
    () => button("Settings"),
    "Settings (Ctrl+,)",
    (rerender) =>
      rerender(
        <>
          <button data-tip="Settings (Ctrl+,)">Settings</button>
          <Dialog title="Rename" onClose={() => undefined}>
            <input aria-label="Name" />
          </Dialog>
        </>,
      ),
    null,
  ],
  [
    "a control inside the dialog on top keeps its tip",
    () => (
      <Dialog title="Sheet" onClose={() => undefined}>
        <button data-tip="Copies the text">Copy</button>
      </Dialog>
    ),
    () => button("Copy"),
    "Copies the text",
    (rerender) =>
      rerender(
        <Dialog title="Sheet" onClose={() => undefined}>
          <button data-tip="Copied">Copy</button>
        </Dialog>,
      ),
    "Copied",
  ],
];

describe("the page's one tip", () => {
  let stop: () => void = () => undefined;
  beforeEach(() => {
    vi.useFakeTimers();
    useUi.setState({ ...INITIAL });
    stop = startTips(document);
  });
  afterEach(() => {
    stop();
    cleanup();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it.each(ROWS)("%s", async (row, first, control, before, change, after) => {
    const { rerender } = render(first());
    const el = control();
    fireEvent.pointerOver(el);
    expect(shownTip(), `${row}: not before the pointer rests`).toBeNull();
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    // The status chip's tip is its model's help: whatever it says, it is said.
    const said = before || el.getAttribute("data-tip");
    expect(said, `${row}: the control has a tip`).toBeTruthy();
    expect(shownTip(), `${row}: shown`).toBe(said);
    expect(el.getAttribute("aria-describedby"), `${row}: the control is described by it`).toBe("page-tip");
    act(() => change(rerender));
    // The observer answers in a microtask, the layer stack at once.
    await act(async () => await Promise.resolve());
    expect(shownTip(), `${row}: after the change`).toBe(after);
    if (after === null) expect(describedByGoneTip(), `${row}: nothing described by the gone tip`).toEqual([]);
  });

  it("goes when the pointer leaves, and never shows for a control on a hidden surface", () => {
    render(
      <>
        <button data-tip="Market wire (Ctrl+5)">News</button>
        <div inert>
          <button data-tip="Back to the workspace (Esc)">Back</button>
        </div>
      </>,
    );
    fireEvent.pointerOver(button("News"));
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(shownTip(), "resting on News").toBe("Market wire (Ctrl+5)");
    fireEvent.pointerOut(button("News"), { relatedTarget: document.body });
    expect(shownTip(), "left").toBeNull();
    fireEvent.pointerOver(screen.getByText("Back"));
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(shownTip(), "on an inert surface").toBeNull();
  });
  /** An engine whose `:focus-visible` never matches: the tip cannot count on it. */
  const noFocusVisible = () => {
    const matches = Element.prototype.matches;
    vi.spyOn(Element.prototype, "matches").mockImplementation(function (this: Element, selector: string) {
      return selector === ":focus-visible" ? false : matches.call(this, selector);
    });
  };

  // Some engines send no pointer events for a pointer moved by the window
  // system, and match `:focus-visible` by their own rules: plain mouse events
  // and a focus that follows a key press are enough.
  it.each([
    ["the mouse rests on it (mouse events alone)", (el: HTMLElement) => fireEvent.mouseOver(el)],
    [
      "the keyboard moves the focus to it (Tab)",
      (el: HTMLElement) => {
        fireEvent.keyDown(document.body, { key: "Tab" });
        el.focus();
      },
    ],
    [
      "the keyboard moves the focus back to it (Shift+Tab)",
      (el: HTMLElement) => {
        fireEvent.keyDown(document.body, { key: "Tab", shiftKey: true });
        el.focus();
      },
    ],
  ] as const)("shows when %s", (row, reach) => {
    noFocusVisible();
    render(<button data-tip="Close voice mode">Close voice mode</button>);
    const el = button("Close voice mode");
    act(() => reach(el));
    expect(shownTip(), `${row}: not at once`).toBeNull();
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(shownTip(), `${row}: after the delay`).toBe("Close voice mode");
    fireEvent.mouseOut(el, { relatedTarget: document.body });
    if (row.includes("mouse")) expect(shownTip(), `${row}: gone when the mouse leaves`).toBeNull();
  });

  // A quick move may end on an out to nowhere, and the view re-sends a
  // resting pointer's place when the page moves under it.
  it.each([
    [
      "a move over the control after an out to nowhere",
      (el: HTMLElement) => {
        fireEvent.mouseOver(el);
        fireEvent.mouseOut(el, { relatedTarget: null });
        fireEvent.mouseMove(el);
      },
    ],
    [
      "a keyboard focus, then the resting pointer re-sent over the page",
      (el: HTMLElement) => {
        fireEvent.keyDown(document.body, { key: "Tab" });
        el.focus();
        fireEvent.mouseOver(document.body);
        fireEvent.mouseMove(document.body);
      },
    ],
  ] as const)("shows after %s", (row, reach) => {
    noFocusVisible();
    render(<button data-tip="Close voice mode">Close voice mode</button>);
    act(() => reach(button("Close voice mode")));
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(shownTip(), row).toBe("Close voice mode");
  });

  // The window's web view paints a change made outside an input event only
  // when a frame is asked for. Here the screen is what the tip box showed at
  // the last frame that ran: a tip drawn or hidden by the delay's timer or by
  // the page changing must ask for one to reach the screen.
  const framesOnly = () => {
    const asked = new Map<number, FrameRequestCallback>();
    let last = 0;
    let onScreen: string | null = null;
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((run) => {
      asked.set(++last, run);
      return last;
    });
    vi.spyOn(window, "cancelAnimationFrame").mockImplementation((id) => void asked.delete(id));
    return {
      /** Runs the frames asked for, then answers what the screen shows. */
      paint: (): string | null => {
        const due = [...asked.values()];
        asked.clear();
        for (const run of due) {
          run(performance.now());
          onScreen = shownTip();
        }
        return onScreen;
      },
      asked: () => asked.size,
    };
  };

  it.each([
    [
      "the pointer rests on it, then it goes (the voice card closes)",
      (el: HTMLElement) => fireEvent.pointerOver(el),
      (rerender: (el: ReactElement) => void) => rerender(<p>Closed</p>),
    ],
    [
      "the keyboard moves the focus to it, then a dialog opens over it",
      (el: HTMLElement) => {
        fireEvent.keyDown(document.body, { key: "Tab" });
        el.focus();
      },
      (rerender: (el: ReactElement) => void) =>
        rerender(
          <>
            <button data-tip="Close voice mode">Close voice mode</button>
            <Dialog title="Brief" onClose={() => undefined}>
              <input aria-label="Subject" />
            </Dialog>
          </>,
        ),
    ],
  ] as const)("is on the screen when %s", async (row, reach, takeAway) => {
    noFocusVisible();
    const screenNow = framesOnly();
    const { rerender } = render(<button data-tip="Close voice mode">Close voice mode</button>);
    act(() => reach(button("Close voice mode")));
    expect(screenNow.paint(), `${row}: not before the delay`).toBeNull();
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(screenNow.paint(), `${row}: drawn after the delay`).toBe("Close voice mode");
    act(() => takeAway(rerender));
    await act(async () => await Promise.resolve());
    expect(shownTip(), `${row}: hidden in the page`).toBeNull();
    expect(screenNow.paint(), `${row}: gone from the screen`).toBeNull();
  });

  it("takes back a frame it asked for when the tips stop", () => {
    const screenNow = framesOnly();
    render(<button data-tip="Close voice mode">Close voice mode</button>);
    fireEvent.pointerOver(button("Close voice mode"));
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(screenNow.asked(), "a frame asked for the drawn tip").toBe(1);
    stop();
    stop = () => undefined;
    expect(screenNow.asked(), "after stopping").toBe(0);
  });

  /** Every element a reader would give the tip's text, while none is drawn. */
  const describedByGoneTip = () => (shownTip() === null ? [...document.querySelectorAll("[aria-describedby~='page-tip']")].map((el) => el.textContent) : []);

  // Escape puts a shown tip away until the user moves to another control: the
  // engine's re-sent pointer place, the delay and a focus given back by a
  // closing layer bring it back no more.
  it.each([
    [
      "the pointer rests on a control, Escape, and the view re-sends the pointer's place",
      () => {
        render(<button data-tip="Market wire (Ctrl+5)">News</button>);
        fireEvent.pointerOver(button("News"));
        act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
        expect(shownTip(), "shown first").toBe("Market wire (Ctrl+5)");
        fireEvent.keyDown(button("News"), { key: "Escape" });
        expect(shownTip(), "Escape hides it").toBeNull();
        fireEvent.pointerOver(button("News"));
        fireEvent.mouseOver(button("News"));
        fireEvent.mouseMove(button("News"));
      },
    ],
    [
      "the status chip's popover closed with Escape, the focus given back to the chip",
      () => {
        render(withQueries(<StatusChip />));
        const chip = screen.getByRole("button", { expanded: false });
        fireEvent.pointerDown(chip);
        fireEvent.click(chip);
        screen.getByRole("dialog", { name: "Tarn status" });
        fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
        expect(screen.queryByRole("dialog", { name: "Tarn status" }), "the popover closed").toBeNull();
        expect(document.activeElement, "the focus is back on the chip").toBe(chip);
      },
    ],
    [
      "Escape pressed while the pointer rests, before the tip's delay is over",
      () => {
        render(<button data-tip="Market wire (Ctrl+5)">News</button>);
        fireEvent.pointerOver(button("News"));
        act(() => void vi.advanceTimersByTime(TIP_DELAY_MS / 2));
        fireEvent.keyDown(button("News"), { key: "Escape" });
      },
    ],
  ] as const)("stays hidden after %s", (row, steps) => {
    noFocusVisible();
    steps();
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS * 3));
    expect(shownTip(), row).toBeNull();
    expect(describedByGoneTip(), `${row}: nothing described by a tip not drawn`).toEqual([]);
  });

  it("comes back after Escape once the pointer moves to another control and back", () => {
    render(
      <>
        <button data-tip="Market wire (Ctrl+5)">News</button>
        <button data-tip="Voice mode">Wake Tarn</button>
      </>,
    );
    fireEvent.pointerOver(button("News"));
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    fireEvent.keyDown(button("News"), { key: "Escape" });
    fireEvent.pointerOut(button("News"), { relatedTarget: button("Wake Tarn") });
    fireEvent.pointerOver(button("Wake Tarn"));
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(shownTip(), "the next control's tip").toBe("Voice mode");
    fireEvent.pointerOut(button("Wake Tarn"), { relatedTarget: button("News") });
    fireEvent.pointerOver(button("News"));
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(shownTip(), "back on the first control").toBe("Market wire (Ctrl+5)");
  });

  it("shows no tip for a focus a click gave", () => {
    noFocusVisible();
    render(<button data-tip="Close voice mode">Close voice mode</button>);
    const el = button("Close voice mode");
    fireEvent.keyDown(document.body, { key: "Tab" });
    fireEvent.pointerDown(el);
    fireEvent.mouseDown(el);
    el.focus();
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(shownTip()).toBeNull();
  });
});

// The one order of the layers, from the page-wide sheet, and every sheet's
// z-index taken from it.
describe("the layers' order", () => {
  const SRC = path.resolve(__dirname, "../../src");
  const sheets = (dir: string): string[] =>
    fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
      const full = path.join(dir, d.name);
      return d.isDirectory() ? sheets(full) : d.name.endsWith(".css") ? [full] : [];
    });

  it("a modal dialog lies over voice, menus and popovers, and the tip under all of them", () => {
    const root = fs.readFileSync(path.join(SRC, "styles/app.css"), "utf8");
    const order = Object.fromEntries([...root.matchAll(/--layer-([a-z]+):\s*(\d+);/g)].map((m) => [m[1], Number(m[2])]));
    const below: readonly (readonly [lower: string, upper: string])[] = [
      ["voice", "dialog"],
      ["menu", "dialog"],
      ["tip", "menu"],
      ["tip", "dialog"],
      ["voice", "tip"],
      ["dialog", "palette"],
    ];
    for (const [lower, upper] of below) {
      expect(order[lower], `--layer-${lower} is defined`).toBeTypeOf("number");
      expect(order[lower]! < order[upper]!, `${lower} (${order[lower]}) under ${upper} (${order[upper]})`).toBe(true);
    }
  });

  it("every sheet takes its z-index from that order", () => {
    const loose = sheets(SRC).flatMap((file) =>
      [...fs.readFileSync(file, "utf8").matchAll(/z-index:\s*([^;}]+)/g)]
        .map((m) => m[1]!.trim())
        .filter((v) => !/^var\(--layer-[a-z]+\)$/.test(v))
        .map((v) => `${path.relative(SRC, file)}: ${v}`),
    );
    expect(loose).toEqual([]);
  });
});

// Where the tip is drawn, with the engine's boxes stood in for: a control at
// the window's right edge, and a tip whose drawn width is not the width it
// was measured at (a font arriving, a zoom, a wrap).
describe("the tip's place at the window's right edge", () => {
  const GAP = 6;
  let stop: () => void = () => undefined;
  /** The tip's width as the engine draws it; `offsetWidth` keeps answering what it first measured. */
  let drawnWidth = 0;
  const watched: { callback: ResizeObserverCallback; targets: Set<Element> }[] = [];
  class FakeResizeObserver {
    private entry: { callback: ResizeObserverCallback; targets: Set<Element> };
    constructor(callback: ResizeObserverCallback) {
      this.entry = { callback, targets: new Set() };
      watched.push(this.entry);
    }
    observe(el: Element) {
      this.entry.targets.add(el);
    }
    unobserve(el: Element) {
      this.entry.targets.delete(el);
    }
    disconnect() {
      this.entry.targets.clear();
    }
  }
  /** The engine reports a new size for `el` to whoever watches it. */
  const resize = (el: Element) => {
    for (const w of watched) if (w.targets.has(el)) w.callback([], w as unknown as ResizeObserver);
  };
  const tipBox = () => document.getElementById("page-tip")!;
  const drawn = () => {
    const left = parseFloat(tipBox().style.left);
    return { left, right: left + drawnWidth };
  };

  beforeEach(() => {
    vi.useFakeTimers();
    watched.length = 0;
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
    stop = startTips(document);
    const box = tipBox();
    Object.defineProperty(box, "offsetWidth", { configurable: true, get: () => 80 });
    Object.defineProperty(box, "offsetHeight", { configurable: true, get: () => 20 });
    box.getBoundingClientRect = () => new DOMRect(parseFloat(box.style.left) || 0, parseFloat(box.style.top) || 0, drawnWidth, 20);
  });
  afterEach(() => {
    stop();
    cleanup();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  const restOnEdgeControl = () => {
    render(<button data-tip="Voice mode (Ctrl+Shift+V)">Wake Tarn</button>);
    const el = button("Wake Tarn");
    el.getBoundingClientRect = () => new DOMRect(window.innerWidth - 40, 100, 30, 20);
    fireEvent.pointerOver(el);
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(shownTip()).toBe("Voice mode (Ctrl+Shift+V)");
    return el;
  };
  const inWindow = (at: { left: number; right: number }) => at.left >= GAP && at.right <= window.innerWidth - GAP;

  it("pulls a tip drawn wider than it was measured back inside the window", () => {
    drawnWidth = 200;
    restOnEdgeControl();
    expect(inWindow(drawn()), JSON.stringify(drawn())).toBe(true);
  });

  it("is placed again when the tip itself grows, its control unchanged", () => {
    drawnWidth = 80;
    restOnEdgeControl();
    expect(inWindow(drawn()), `first: ${JSON.stringify(drawn())}`).toBe(true);
    drawnWidth = 200;
    act(() => resize(tipBox()));
    expect(inWindow(drawn()), `grown: ${JSON.stringify(drawn())}`).toBe(true);
  });
});

// Where the tip goes among the controls around its own, with the engine's
// boxes stood in for: the nearest place touching its control (below it,
// above it, on its left, on its right) where it covers no other control
// that can be seen there; never a row away from its control.
describe("the tip's place among the controls around its own", () => {
  const TIP = { width: 80, height: 20 };
  let stop: () => void = () => undefined;
  beforeEach(() => {
    vi.useFakeTimers();
    stop = startTips(document);
    const box = document.getElementById("page-tip")!;
    Object.defineProperty(box, "offsetWidth", { configurable: true, get: () => TIP.width });
    Object.defineProperty(box, "offsetHeight", { configurable: true, get: () => TIP.height });
    box.getBoundingClientRect = () => new DOMRect(parseFloat(box.style.left) || 0, parseFloat(box.style.top) || 0, TIP.width, TIP.height);
  });
  afterEach(() => {
    stop();
    cleanup();
    vi.useRealTimers();
  });

  const foot = () => window.innerHeight;
  // Each row: what is drawn, each control's box by its name (every other box
  // is empty, as nothing drawn), the control the pointer rests on, and where
  // the tip's top left corner goes.
  const ROWS: readonly (readonly [
    row: string,
    page: () => ReactElement,
    boxes: () => Record<string, DOMRect>,
    control: string,
    at: () => { left: number; top: number },
  ])[] = [
    [
      "in a dialog, over page controls hidden under it: just below its control, as if they were not there",
      () => (
        <>
          <button>Research</button>
          <Dialog title="Rename" onClose={() => undefined}>
            <button data-tip="Copies the name">Copy</button>
          </Dialog>
        </>
      ),
      () => ({ Research: new DOMRect(150, 320, 300, 40), Copy: new DOMRect(200, 300, 80, 20) }),
      "Copy",
      () => ({ left: 200, top: 326 }),
    ],
    [
      "in a dialog, over the dialog's own control below: above its control",
      () => (
        <Dialog title="Rename" onClose={() => undefined}>
          <button data-tip="Copies the name">Copy</button>
          <button>Save</button>
        </Dialog>
      ),
      () => ({ Save: new DOMRect(150, 320, 300, 40), Copy: new DOMRect(200, 300, 80, 20) }),
      "Copy",
      () => ({ left: 200, top: 274 }),
    ],
    [
      "at the window's foot, a control across the place above: on its left, level with it",
      () => (
        <>
          <button>Preferences</button>
          <button data-tip="Account, settings and sign-out">Account</button>
        </>
      ),
      () => ({ Preferences: new DOMRect(60, foot() - 63, 150, 20), Account: new DOMRect(100, foot() - 28, 80, 20) }),
      "Account",
      () => ({ left: 14, top: foot() - 28 }),
    ],
    [
      "at the window's foot, a row of controls across the window above: on its left, not the row above them",
      () => (
        <>
          <button>Toolbar</button>
          <button data-tip="Account, settings and sign-out">Account</button>
        </>
      ),
      () => ({ Toolbar: new DOMRect(0, foot() - 68, window.innerWidth, 30), Account: new DOMRect(100, foot() - 28, 80, 20) }),
      "Account",
      () => ({ left: 14, top: foot() - 28 }),
    ],
    [
      "below it, the left-aligned place covered, the place past its right corner free: there, still touching it",
      () => (
        <>
          <button>Research</button>
          <button data-tip="Voice mode (Ctrl+Shift+V)">Wake Tarn</button>
        </>
      ),
      () => ({ Research: new DOMRect(150, 130, 300, 40), "Wake Tarn": new DOMRect(400, 100, 80, 20) }),
      "Wake Tarn",
      () => ({ left: 456, top: 126 }),
    ],
    [
      "every touching place covered: the first of them, below it, rather than one across the screen",
      () => (
        <>
          <button>Research</button>
          <button data-tip="Voice mode (Ctrl+Shift+V)">Wake Tarn</button>
        </>
      ),
      () => ({ Research: new DOMRect(0, 60, window.innerWidth, 120), "Wake Tarn": new DOMRect(400, 100, 80, 20) }),
      "Wake Tarn",
      () => ({ left: 400, top: 126 }),
    ],
  ];

  it.each(ROWS)("%s", (row, page, boxes, control, at) => {
    render(page());
    for (const [name, rect] of Object.entries(boxes())) button(name).getBoundingClientRect = () => rect;
    fireEvent.pointerOver(button(control));
    act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(shownTip(), `${row}: shown`).toBe(button(control).getAttribute("data-tip"));
    const tip = document.getElementById("page-tip")!;
    expect({ left: parseFloat(tip.style.left), top: parseFloat(tip.style.top) }, row).toEqual(at());
  });
});
