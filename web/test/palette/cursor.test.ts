import { describe, expect, it } from "vitest";
import { CURSOR_START, type CursorEvent, type CursorState, highlighted, moveCursor } from "../../src/palette/cursor";

const at = (highlight: number, query = "inf"): CursorState => ({ query, highlight });
const down = (count: number): CursorEvent => ({ type: "moved", by: 1, count });
const up = (count: number): CursorEvent => ({ type: "moved", by: -1, count });

describe("the palette's cursor", () => {
  const rows: [name: string, start: CursorState, events: CursorEvent[], count: number, want: number, query: string][] = [
    ["opens on the first row", CURSOR_START, [], 5, 0, ""],
    ["down moves one row", at(0), [down(5)], 5, 1, "inf"],
    ["down stops at the last row", at(4), [down(5), down(5)], 5, 4, "inf"],
    ["up stops at the first row", at(0), [up(5)], 5, 0, "inf"],
    ["typing starts again at the first match", at(3), [{ type: "typed", query: "infy" }], 5, 0, "infy"],
    ["the pointer highlights its row", at(0), [{ type: "pointed", index: 3 }], 5, 3, "inf"],
    ["a highlight beyond a shrunk list reads as its last row", at(7), [], 3, 2, "inf"],
    ["up from a shrunk list moves from the row shown", at(7), [up(3)], 3, 1, "inf"],
    ["down in a shrunk list stays on its last row", at(7), [down(3)], 3, 2, "inf"],
    ["no matches: the arrows keep row 0", at(0), [down(0), up(0)], 0, 0, "inf"],
  ];
  it.each(rows)("%s", (name, start, events, count, want, query) => {
    const end = events.reduce(moveCursor, start);
    expect(highlighted(end, count), name).toBe(want);
    expect(end.query, name).toBe(query);
  });

  it("an event that changes nothing keeps the state, so nothing renders again", () => {
    const s = at(4);
    expect(moveCursor(s, down(5)), "down at the end").toBe(s);
    expect(moveCursor(s, { type: "pointed", index: 4 }), "pointing at the row already on").toBe(s);
  });
});
