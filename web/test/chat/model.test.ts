import { describe, expect, it } from "vitest";
import {
  type DurableTurn,
  type LocalTurn,
  chatAge,
  chatTime,
  contextMeter,
  conversationText,
  daySeparator,
  estimateTurnHeight,
  filterHistory,
  mergeTurns,
  moreExist,
  olderQuery,
  startsDay,
  transcriptWindow,
} from "../../src/screens/chat/model";

const T0 = Date.UTC(2026, 8, 14, 6, 0, 0); // 11:30 IST on 14 Sep 2026
const durable = (id: number, role: "user" | "assistant", content: string, time: number): DurableTurn => ({
  id: `h${id}`,
  durableId: id,
  role,
  content,
  time,
});
const local = (id: string, role: LocalTurn["role"], content: string, time: number, after = 0): LocalTurn => ({
  id,
  role,
  content,
  time,
  after,
});

describe("merging this window's turns with the durable history", () => {
  const rows: Array<[string, DurableTurn[], LocalTurn[], string[]]> = [
    ["a match takes the local id in the durable position", [durable(1, "user", "hi", T0), durable(2, "assistant", "yo", T0 + 1000)], [local("u1", "user", "hi", T0), local("a1", "assistant", "yo", T0 + 1000)], ["u1", "a1"]],
    ["another role does not match", [durable(1, "assistant", "hi", T0)], [local("u1", "user", "hi", T0)], ["h1", "u1"]],
    ["other content does not match", [durable(1, "user", "hi!", T0)], [local("u1", "user", "hi", T0)], ["h1", "u1"]],
    ["a durable id at or below the recorded one does not match", [durable(5, "user", "hi", T0)], [local("u1", "user", "hi", T0, 5)], ["h5", "u1"]],
    ["a durable row 5 s before the turn still matches", [durable(1, "user", "hi", T0 - 5000)], [local("u1", "user", "hi", T0)], ["u1"]],
    ["a durable row more than 5 s before does not", [durable(1, "user", "hi", T0 - 5001)], [local("u1", "user", "hi", T0)], ["h1", "u1"]],
    ["error turns never match", [durable(1, "user", "boom", T0)], [local("e1", "error", "boom", T0)], ["h1", "e1"]],
    ["each durable row matches once", [durable(1, "user", "hi", T0)], [local("u1", "user", "hi", T0), local("u2", "user", "hi", T0)], ["u1", "u2"]],
    ["an unmatched turn goes after the previous local turn", [durable(1, "user", "q", T0), durable(2, "assistant", "r", T0), durable(3, "user", "later", T0)], [local("u1", "user", "q", T0), local("e1", "error", "fail", T0)], ["u1", "e1", "h2", "h3"]],
    ["a first unmatched turn goes before the next placed one", [durable(1, "user", "old", T0), durable(2, "user", "q", T0)], [local("e0", "error", "x", T0), local("u1", "user", "q", T0)], ["h1", "e0", "u1"]],
    ["with nothing placed, unmatched turns go at the end in order", [durable(1, "user", "old", T0)], [local("u1", "user", "a", T0), local("a1", "assistant", "b", T0)], ["h1", "u1", "a1"]],
    // The core's copy of a typed override comes with the run closed; it is still the same message.
    ["a typed text whose run the core's copy has closed", [durable(1, "user", "abc\u202Edef\u202C more", T0)], [local("u1", "user", "abc\u202Edef more", T0)], ["u1"]],
    ["a typed text with another run closed does not match", [durable(1, "user", "abc\u202Ede\u202Cf more", T0)], [local("u1", "user", "abc\u202Edef more", T0)], ["h1", "u1"]],
  ];
  it.each(rows)("%s", (_name, d, l, expected) => {
    expect(mergeTurns(d, l).map((t) => t.id)).toEqual(expected);
  });
});

describe("filtering the history", () => {
  const m = (id: number | null, role: string, content: string, ts = 1_789_000_000) => ({ id, role, content, ts });
  const rows: Array<[string, ReturnType<typeof m>[], string[]]> = [
    ["leading assistant rows are hidden", [m(1, "assistant", "hello"), m(2, "user", "q"), m(3, "assistant", "a")], ["q", "a"]],
    ["a research prompt hides its replies up to the next user message", [m(1, "user", "Continue the research dossier for TCS"), m(2, "assistant", "x"), m(3, "assistant", "y"), m(4, "user", "mine"), m(5, "assistant", "z")], ["mine", "z"]],
    ["an IPO research prompt too", [m(1, "user", "Continue the IPO research dossier for ABC"), m(2, "assistant", "x")], []],
    ["system and tool rows are hidden", [m(1, "user", "q"), m(2, "system", "s"), m(3, "tool", "t")], ["q"]],
  ];
  it.each(rows)("%s", (_name, messages, expected) => {
    expect(filterHistory(messages).map((t) => t.content)).toEqual(expected);
  });

  it("rows without an id get distinct ids, a repeated triple counted", () => {
    const ids = filterHistory([m(null, "user", "same"), m(null, "user", "same"), m(7, "user", "same")]).map((t) => t.id);
    expect(new Set(ids).size).toBe(3);
    expect(ids[2]).toBe("h7");
  });
});

describe("paging", () => {
  it("widens by 100 up to 500, then pages before the oldest id", () => {
    const seen: string[] = [];
    let limit = 100;
    for (let i = 0; i < 5; i++) {
      const next = olderQuery(limit, 42);
      seen.push(`${next.limit}:${next.beforeId}`);
      limit = next.limit;
    }
    expect(seen).toEqual(["200:null", "300:null", "400:null", "500:null", "500:42"]);
  });
  const rows: Array<[string, Parameters<typeof moreExist>[0], number, boolean]> = [
    ["has_more true wins", { has_more: true, raw_count: 3, messages: [] }, 100, true],
    ["has_more false wins", { has_more: false, raw_count: 100, messages: [] }, 100, false],
    ["raw_count at the limit", { raw_count: 100, messages: [] }, 100, true],
    ["raw_count below", { raw_count: 99, messages: new Array(100) }, 100, false],
    ["the message count without raw_count", { messages: new Array(100) }, 100, true],
  ];
  it.each(rows)("more exist: %s", (_name, answer, limit, expected) => {
    expect(moreExist(answer, limit)).toBe(expected);
  });
});

describe("times in India Standard Time", () => {
  const rows: Array<[string, number, number, string, string]> = [
    ["today shows seconds", Date.UTC(2026, 8, 14, 3, 4, 5), T0, "08:34:05 IST", "TODAY"],
    ["another day shows day and month, Sep not Sept", Date.UTC(2026, 8, 3, 12, 0, 0), T0, "03 Sep 17:30 IST", "THU 3 SEP 2026"],
    ["yesterday", Date.UTC(2026, 8, 13, 6, 0, 0), T0, "13 Sep 11:30 IST", "YESTERDAY"],
    ["18:29 UTC is still the same Indian day", Date.UTC(2026, 8, 14, 18, 29, 0), Date.UTC(2026, 8, 14, 10, 0, 0), "23:59:00 IST", "TODAY"],
    ["18:30 UTC is the next Indian day", Date.UTC(2026, 8, 14, 18, 30, 0), Date.UTC(2026, 8, 15, 10, 0, 0), "00:00:00 IST", "TODAY"],
  ];
  it.each(rows)("%s", (_name, ms, now, time, separator) => {
    expect(chatTime(ms, now)).toBe(time);
    expect(daySeparator(ms, now)).toBe(separator);
  });

  it("the separator flips at 18:30 UTC, not at local midnight", () => {
    const turns = [
      { id: "a", role: "user" as const, content: "", time: Date.UTC(2026, 8, 14, 18, 29, 59) },
      { id: "b", role: "user" as const, content: "", time: Date.UTC(2026, 8, 14, 18, 30, 0) },
      { id: "c", role: "user" as const, content: "", time: Date.UTC(2026, 8, 14, 23, 59, 0) },
    ];
    expect(turns.map((_, i) => startsDay(turns, i))).toEqual([true, true, false]);
  });

  const ages: Array<[number, string]> = [[59_000, "just now"], [60_000, "1m"], [3_599_000, "59m"], [3_600_000, "1h"], [86_400_000, "1d"]];
  it.each(ages)("an age of %i ms reads %s", (ms, text) => {
    expect(chatAge(T0 - ms, T0)).toBe(text);
  });
});

describe("the context meter", () => {
  const rows: Array<[string, Parameters<typeof contextMeter>[0], string | null, string | null, string | null]> = [
    ["small numbers whole", { total_estimate: 950, soft_budget: 999 }, "950/999 tokens", null, "950 of 999 tokens on the next turn."],
    ["thousands with one decimal, tens of thousands whole", { total_estimate: 1250, soft_budget: 32000 }, "1.3k/32k tokens", null, "1.3k of 32k tokens on the next turn."],
    ["hard cap", { total_estimate: 40000, soft_budget: 32000, hard_capped: true, compacted: true }, "40k/32k tokens", "HARD CAP", "40k of 32k tokens on the next turn — at the hard cap; older turns are being dropped."],
    ["compacted", { total_estimate: 9999, soft_budget: 32000, compacted: true }, "10.0k/32k tokens", "COMPACTED", "10.0k of 32k tokens on the next turn — older turns have been compacted into a summary."],
    ["no budget", { total_estimate: 10, soft_budget: 0 }, null, null, null],
    ["no total", { soft_budget: 10 }, null, null, null],
  ];
  it.each(rows)("%s", (_name, context, label, flag, description) => {
    const meter = contextMeter(context);
    expect(meter?.label ?? null).toBe(label);
    expect(meter?.flag ?? null).toBe(flag);
    expect(meter?.description ?? null).toBe(description);
  });
  it("clamps the fill to 0..1", () => {
    expect(contextMeter({ total_estimate: 40000, soft_budget: 32000 })?.fill).toBe(1);
  });
});

describe("the copied conversation", () => {
  it("writes each turn as its role in bold, the time, a blank line and the content, parted by ---", () => {
    const text = conversationText(
      [
        { id: "1", role: "user", content: "How?", time: Date.UTC(2026, 8, 14, 3, 0, 0) },
        { id: "2", role: "assistant", content: "Thus.", time: Date.UTC(2026, 8, 14, 3, 0, 9) },
        { id: "3", role: "error", content: "Boom", time: Date.UTC(2026, 8, 13, 3, 0, 0) },
      ],
      T0,
    );
    expect(text).toBe("**You** · 08:30:00 IST\n\nHow?\n\n---\n\n**Tarn** · 08:30:09 IST\n\nThus.\n\n---\n\n**Error** · 13 Sep 08:30 IST\n\nBoom");
  });
});

describe("transcript windowing", () => {
  it("estimates heights as min(900, 100 + 22 × ceil(chars / 65))", () => {
    expect([0, 1, 65, 66, 10_000].map(estimateTurnHeight)).toEqual([100, 122, 122, 144, 900]);
  });
  it("builds one screen above and two below the view", () => {
    const heights = new Array(300).fill(100);
    const range = transcriptWindow(heights, 10_000, 500);
    // View 10000..10500: rows 95..99 above (one screen), 100..104 in view, 105..114 below (two screens).
    expect([range.start, range.end]).toEqual([95, 115]);
    expect(range.before).toBe(9500);
    expect(range.after).toBe(30_000 - 11_500);
  });
  it("at the top builds the view and two screens below only", () => {
    const range = transcriptWindow(new Array(300).fill(100), 0, 500);
    expect([range.start, range.end]).toEqual([0, 15]);
  });
});
