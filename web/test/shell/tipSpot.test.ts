// Where along one row a tip goes so that it covers no other control: the
// nearest free stretch to where it would be drawn, keeping a gap from each
// control, or none when every stretch is too narrow.
import { describe, expect, it } from "vitest";
import { freeSpot } from "../../src/shared/tips";

const span = (left: number, right: number) => ({ left, right });

describe("a tip's place along its row", () => {
  // Each row: what it shows, where the tip would be drawn, its width, the
  // row's ends, the controls across the row, and the place answered.
  const ROWS: readonly (readonly [row: string, want: number, width: number, min: number, max: number, blocks: { left: number; right: number }[], at: number | null])[] = [
    ["an empty row keeps the wanted place", 380, 350, 6, 1034, [], 380],
    ["a row too narrow for the tip has no place", 10, 350, 6, 300, [], null],
    ["a control under the wanted place: just past it, nearer than before it", 380, 350, 6, 1034, [span(300, 520)], 526],
    ["a control under the wanted place: just before it, nearer than past it", 400, 100, 6, 1034, [span(420, 900)], 314],
    ["the sub-tabs in the middle of the row: beside them on the right", 380, 350, 6, 1034, [span(300, 560)], 566],
    ["a gap exactly the tip's width and both gaps fits", 0, 100, 0, 1000, [span(0, 200), span(312, 600)], 206],
    ["a gap one pixel short does not", 0, 100, 0, 1000, [span(0, 200), span(311, 1000)], null],
    ["controls unsorted and overlapping are read as one stretch", 500, 100, 0, 1000, [span(700, 800), span(100, 600), span(550, 650)], 806],
    ["room at the row's start and just past the control over the wanted place: past it, the nearer", 800, 100, 0, 1000, [span(300, 700)], 800],
    ["free between two controls: the wanted place itself, not the row's start or end", 400, 100, 0, 1000, [span(200, 300), span(700, 800)], 400],
    ["only the row's start is free: the tip goes as near the wanted place as it can", 800, 100, 0, 1000, [span(150, 1000)], 44],
    ["a control wider than the row leaves no room", 40, 100, 0, 1000, [span(-50, 1200)], null],
    ["the place never runs past the row's end", 990, 100, 0, 1000, [], 900],
  ];
  it.each(ROWS)("%s", (_row, want, width, min, max, blocks, at) => {
    expect(freeSpot(want, width, min, max, blocks, 6)).toBe(at);
  });
});
