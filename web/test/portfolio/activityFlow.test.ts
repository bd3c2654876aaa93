import { describe, expect, it } from "vitest";
import { ACTIVITY_PAGE, ACTIVITY_START, type ActivityEvent, type ActivityState, activityStep } from "../../src/screens/portfolio/activityFlow";
import type { Transaction } from "../../src/screens/portfolio/api/schemas";

const tx = (id: string): Transaction => ({ id, ts: 1, side: "buy", qty: 1, price: 10 });
const page = (n: number, from = 0) => Array.from({ length: n }, (_, i) => tx(String(from + i)));
const held = (over: Partial<ActivityState>): ActivityState => ({ ...ACTIVITY_START, ...over });

describe("activityStep", () => {
  const rows: [name: string, from: ActivityState, event: ActivityEvent, expected: ActivityState][] = [
    ["a read marks busy and keeps what is shown", held({ rows: [tx("a")], failed: true }), { type: "reading" }, held({ rows: [tx("a")], failed: true, busy: true })],
    ["a full first page promises more", held({ busy: true }), { type: "first", page: page(ACTIVITY_PAGE) }, held({ rows: page(ACTIVITY_PAGE), more: true })],
    ["a short first page is the last", held({ busy: true }), { type: "first", page: page(ACTIVITY_PAGE - 1) }, held({ rows: page(ACTIVITY_PAGE - 1) })],
    ["an empty first page is an empty list, not a wait", held({ busy: true }), { type: "first", page: [] }, held({ rows: [] })],
    [
      "a first page after a failure clears it and replaces the rows",
      held({ rows: [tx("old")], failed: true, more: true, busy: true }),
      { type: "first", page: [tx("new")] },
      held({ rows: [tx("new")] }),
    ],
    [
      "an older page appends without repeating a held row",
      held({ rows: [tx("1"), tx("2")], more: true, busy: true }),
      { type: "older", page: [tx("2"), tx("3")] },
      held({ rows: [tx("1"), tx("2"), tx("3")] }),
    ],
    [
      "a full older page keeps the way to more open",
      held({ rows: page(ACTIVITY_PAGE), more: true, busy: true }),
      { type: "older", page: page(ACTIVITY_PAGE, ACTIVITY_PAGE) },
      held({ rows: page(2 * ACTIVITY_PAGE), more: true }),
    ],
    [
      "an older page leaves an earlier failure shown",
      held({ rows: [tx("1")], failed: true, more: true, busy: true }),
      { type: "older", page: [tx("2")] },
      held({ rows: [tx("1"), tx("2")], failed: true }),
    ],
    ["a failure keeps the held rows and ends the read", held({ rows: [tx("1")], more: true, busy: true }), { type: "failed" }, held({ rows: [tx("1")], more: true, failed: true })],
    ["a failure before any page leaves the list unread", held({ busy: true }), { type: "failed" }, held({ failed: true })],
  ];
  it.each(rows)("%s", (name, from, event, expected) => {
    expect(activityStep(from, event), name).toEqual(expected);
  });
});
