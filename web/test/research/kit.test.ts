import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPoller } from "../../src/shared/kit/poll";
import { idleFor, indian, istDate, istDateTime, istTime, percent, signedPercent } from "../../src/shared/kit/format";
import { windowRange } from "../../src/shared/kit/windowing";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { Address, addressParts } from "../../src/shared/kit/Address";

// These run under TZ=UTC and TZ=America/Los_Angeles: the outputs must not move.
describe("India Standard Time", () => {
  const rows: [name: string, ts: number, date: string, time: string][] = [
    ["September, never 'Sept'", Date.UTC(2026, 8, 14, 3, 35) / 1000, "14 Sep 2026", "09:05 IST"],
    ["the day turns at 18:30 UTC", Date.UTC(2026, 11, 31, 18, 30) / 1000, "1 Jan 2027", "00:00 IST"],
    ["just before the turn", Date.UTC(2026, 11, 31, 18, 29) / 1000, "31 Dec 2026", "23:59 IST"],
    ["a US daylight-saving night changes nothing", Date.UTC(2026, 2, 8, 10, 0) / 1000, "8 Mar 2026", "15:30 IST"],
    ["milliseconds are read as such", Date.UTC(2026, 4, 1, 0, 0), "1 May 2026", "05:30 IST"],
  ];
  it.each(rows)("%s", (name, ts, date, time) => {
    expect(istDate(ts), name).toBe(date);
    expect(istTime(ts), name).toBe(time);
    expect(istDateTime(ts), name).toBe(`${date}, ${time}`);
  });

  it("is empty for missing or unreadable times", () => {
    for (const [name, ts] of [["null", null], ["undefined", undefined], ["NaN", Number.NaN], ["huge", 1e20]] as const) {
      expect(istDate(ts), name).toBe("");
      expect(istDateTime(ts), name).toBe("");
    }
  });
});

describe("numbers", () => {
  const rows: [name: string, got: () => string, want: string][] = [
    ["crore grouping", () => indian(12345678.9), "1,23,45,678.9"],
    ["at most two decimals", () => indian(1234.5678), "1,234.57"],
    ["whole numbers stay whole", () => indian(100000), "1,00,000"],
    ["negative", () => indian(-1234567), "-12,34,567"],
    ["a sign that rounds away", () => indian(-0.001), "0"],
    ["percent at one decimal", () => percent(12.345), "12.3%"],
    ["percent keeps the decimal", () => percent(12), "12.0%"],
    ["signed positive", () => signedPercent(2), "+2.0%"],
    ["signed negative", () => signedPercent(-1.25), "-1.3%"],
    ["zero has no sign", () => signedPercent(0.01), "0.0%"],
  ];
  it.each(rows)("%s", (name, got, want) => expect(got(), name).toBe(want));
});

describe("idle durations", () => {
  const minute = 60_000;
  const rows: [name: string, ms: number, want: string][] = [
    ["under a minute", 59_000, "0m"],
    ["minutes", 59 * minute, "59m"],
    ["an hour", 60 * minute, "1h 0m"],
    ["under a day", (23 * 60 + 59) * minute, "23h 59m"],
    ["a day", 24 * 60 * minute, "1d 0h"],
    ["days and hours", (50 * 60 + 30) * minute, "2d 2h"],
    ["a clock set back", -5 * minute, "0m"],
  ];
  it.each(rows)("%s", (name, ms, want) => expect(idleFor(ms), name).toBe(want));
});

describe("the poller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("reads at once, then after each read has finished, never two at once", async () => {
    let inFlight = 0;
    let most = 0;
    let reads = 0;
    const finishers: (() => void)[] = [];
    const poller = createPoller(() => {
      reads += 1;
      inFlight += 1;
      most = Math.max(most, inFlight);
      return new Promise<void>((resolve) =>
        finishers.push(() => {
          inFlight -= 1;
          resolve();
        }),
      );
    }, 2000);
    poller.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads, "the first read is immediate").toBe(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(reads, "a slow read holds the next one back").toBe(1);
    poller.poke();
    expect(reads, "a poke during a read is dropped").toBe(1);
    finishers.shift()?.();
    await vi.advanceTimersByTimeAsync(1999);
    expect(reads, "the interval counts from the finished read").toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toBe(2);
    // Stopped and restarted while the second read runs: still one at a time.
    poller.stop();
    poller.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads, "a restart waits for the read in flight").toBe(2);
    finishers.shift()?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads, "then reads at once").toBe(3);
    expect(most, "reads in flight at once").toBe(1);
    poller.stop();
    finishers.shift()?.();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reads, "nothing after the stop").toBe(3);
  });

  it("keeps going after a failed read", async () => {
    let reads = 0;
    const poller = createPoller(async () => {
      reads += 1;
      throw new Error("offline");
    }, 1000);
    poller.start();
    await vi.advanceTimersByTimeAsync(3000);
    expect(reads).toBe(4);
    poller.stop();
  });
});

describe("the window of a long list", () => {
  const rows: [name: string, input: Parameters<typeof windowRange>[0], want: ReturnType<typeof windowRange>][] = [
    [
      "the top of 1,000 estimated rows",
      { count: 1000, scrollTop: 0, viewport: 300, estimate: 30, overscan: 2 },
      { start: 0, end: 12, before: 0, after: 988 * 30, total: 30_000 },
    ],
    [
      "scrolled into the middle",
      { count: 1000, scrollTop: 3000, viewport: 300, estimate: 30, overscan: 2 },
      { start: 98, end: 112, before: 98 * 30, after: 888 * 30, total: 30_000 },
    ],
    [
      "measured rows move the offsets",
      { count: 10, scrollTop: 100, viewport: 50, estimate: 10, overscan: 0, measured: new Map([[0, 100]]) },
      { start: 1, end: 6, before: 100, after: 40, total: 190 },
    ],
    [
      "scrolled past the end of a list that shrank",
      { count: 5, scrollTop: 9999, viewport: 100, estimate: 20, overscan: 1 },
      { start: 3, end: 5, before: 60, after: 0, total: 100 },
    ],
    ["an empty list", { count: 0, scrollTop: 0, viewport: 100, estimate: 20 }, { start: 0, end: 0, before: 0, after: 0, total: 0 }],
  ];
  it.each(rows)("%s", (name, input, want) => {
    const got = windowRange(input);
    expect(got, name).toEqual(want);
    expect(got.before + got.after <= got.total, name).toBe(true);
  });
});

describe("the places an address may break", () => {
  const rows: [name: string, text: string, want: string[]][] = [
    ["a mail address: after the @ and the dot between names", "hello@tarnagent.invalid", ["hello@", "tarnagent.", "invalid"]],
    ["a path: after each slash; a dot that starts a name is no break", "/home/ravi/.local/share/tarnagent", ["/", "home/", "ravi/", ".local/", "share/", "tarnagent"]],
    ["a link: after its slashes and its host's dots", "kite.example/connect/login", ["kite.", "example/", "connect/", "login"]],
    ["a number's point and an ending dot are no breaks", "v1.2 ends.", ["v1.2 ends."]],
    ["a dot after a vowel sign", "नमस्ते.भारत", ["नमस्ते.", "भारत"]],
    ["a separator at the end leaves no empty part", "share/", ["share/"]],
    ["plain words stay one part", "No address on file", ["No address on file"]],
    ["letters of any script", "नमस्ते@उदाहरण.भारत", ["नमस्ते@", "उदाहरण.", "भारत"]],
  ];
  it.each(rows)("%s", (name, text, want) => {
    const parts = addressParts(text);
    expect(parts, name).toEqual(want);
    expect(parts.join(""), name).toBe(text);
  });

  it("is drawn with a break opportunity at each of those places and nowhere else", () => {
    expect(renderToStaticMarkup(createElement(Address, { text: "bugs@tarnagent.invalid" }))).toBe('<span class="mono address">bugs@<wbr/>tarnagent.<wbr/>invalid</span>');
    expect(renderToStaticMarkup(createElement(Address, { text: "No address on file", testId: "account-email" }))).toBe('<span class="mono address" data-testid="account-email">No address on file</span>');
  });
});
