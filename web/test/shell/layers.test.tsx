// One Escape closes one layer: the topmost dialog, sheet or menu, wherever the
// focus is; the shell's own Escape (back from settings) only when none is
// open; a field that handles the key itself keeps it.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ConfirmDialog, Dialog, RowMenu } from "../../src/shared/parts";
import { hasOpenLayer } from "../../src/shared/layers";
import { createCompositionTracker, handleEscape } from "../../src/shell/keys";
import { INITIAL, ui, useUi } from "../../src/shell/store";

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
