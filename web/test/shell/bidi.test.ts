import { describe, expect, it } from "vitest";
import { bidiPieces, closeAnswerRuns, closeDirectionRuns } from "../../src/shared/bidi";
import { LRI, PDF, PDI, RLO, WHOLE_TEXTS, runsLeftOpen } from "../../test-support/bidi";

const OPENERS = /[\u202A\u202B\u202D\u202E\u2066-\u2068]/u;
const piecesOf = (text: string) => bidiPieces(text).map((p) => [p.text, p.isolate] as const);

/** True when `closed` is `text` with only PDF and PDI characters put in. */
function onlyClosersAdded(text: string, closed: string): boolean {
  let i = 0;
  for (const c of closed) {
    if (i < text.length && c === text[i]) i++;
    else if (c !== PDF && c !== PDI) return false;
  }
  return i === text.length;
}

describe("the pieces of a text", () => {
  it.each(WHOLE_TEXTS)("%s: give the text back, runs opened only where isolated", (row, text) => {
    const pieces = bidiPieces(text);
    expect(pieces.map((p) => p.text).join(""), row).toBe(text);
    expect(pieces.every((p) => p.text !== ""), `${row}: no empty piece`).toBe(true);
    for (const p of pieces) expect(OPENERS.test(p.text[0] as string), `${row}: ${JSON.stringify(p.text)}`).toBe(p.isolate);
    for (const p of pieces.filter((p) => !p.isolate)) expect(OPENERS.test(p.text), `${row}: a plain piece opens nothing`).toBe(false);
  });

  // [row, text, the pieces]
  const nested: [string, string, (readonly [string, boolean])[]][] = [
    ["overrides inside an override: the outer run ends at its own closer", `${RLO}a ${RLO}b${PDF} c${PDF} d`, [[`${RLO}a ${RLO}b${PDF} c${PDF}`, true], [" d", false]]],
    ["isolates inside an isolate: the outer run ends at its own closer", `${LRI}a ${LRI}b${PDI} c${PDI} d`, [[`${LRI}a ${LRI}b${PDI} c${PDI}`, true], [" d", false]]],
    ["an isolate's closer ends the override opened inside it", `x \u2067a ${RLO}b${PDI} tail`, [["x ", false], [`\u2067a ${RLO}b${PDI}`, true], [" tail", false]]],
    ["a PDF inside an open isolate closes nothing outside it", `${RLO}a ${LRI}b${PDF} c${PDI} d${PDF} e`, [[`${RLO}a ${LRI}b${PDF} c${PDI} d${PDF}`, true], [" e", false]]],
    ["an outer run left open ends at its first blank, the inner one at its closer", `${RLO}a ${RLO}b${PDF} c`, [[`${RLO}a`, true], [" ", false], [`${RLO}b${PDF}`, true], [" c", false]]],
  ];
  it.each(nested)("%s", (row, text, pieces) => {
    expect(piecesOf(text), row).toEqual(pieces);
  });
});

describe("closing the runs a text leaves open", () => {
  // [row, text, closed]
  const rows: [string, string, string][] = [
    ["an override open to the end of a name", `ABC${RLO}XYZ`, `ABC${RLO}XYZ${PDF}`],
    ["an isolate open to the end of a name", `${LRI}TATA`, `${LRI}TATA${PDI}`],
    ["an override closed with its word", `Rates ${RLO}cut today`, `Rates ${RLO}cut${PDF} today`],
    ["an isolate closed before a closing quotation mark", `You wrote “${LRI}abc”.`, `You wrote “${LRI}abc${PDI}”.`],
    ["two open runs closed innermost first", `${RLO}${LRI}ab cd`, `${RLO}${LRI}ab${PDI}${PDF} cd`],
    ["an isolate cut open inside an open override", `${RLO}a${LRI}b c${PDI} d`, `${RLO}a${LRI}b${PDI}${PDF} c${PDI} d`],
    ["closed runs are kept", `x \u2067a ${RLO}b${PDI} tail`, `x \u2067a ${RLO}b${PDI} tail`],
    ["nested closed runs are kept", `${RLO}a ${RLO}b${PDF} c${PDF} d`, `${RLO}a ${RLO}b${PDF} c${PDF} d`],
    ["stray closers are kept", `a${PDF} b${PDI}`, `a${PDF} b${PDI}`],
    ["a PDF closes no isolate: the isolate is still closed where its word ends", `${LRI}a${PDF} b`, `${LRI}a${PDF}${PDI} b`],
    ["a PDF in an isolate inside an override closes neither", `${RLO}${LRI}a${PDF} b`, `${RLO}${LRI}a${PDF}${PDI}${PDF} b`],
  ];
  it.each(rows)("%s", (row, text, closed) => {
    const out = closeDirectionRuns(text);
    expect(out, row).toBe(closed);
    expect(runsLeftOpen(out), `${row}: nothing left open`).toBe(0);
    expect(closeDirectionRuns(out), `${row}: closing again changes nothing`).toBe(out);
  });

  it.each(WHOLE_TEXTS)("%s: only closers are added, and nothing is left open", (row, text) => {
    const out = closeDirectionRuns(text);
    expect(onlyClosersAdded(text, out), `${row}: ${JSON.stringify(out)}`).toBe(true);
    expect(runsLeftOpen(out), row).toBe(0);
  });

  it("every text of an answer is closed, member names too; the parts without a control are the same objects", () => {
    const untouched = { symbol: "TCS", prices: [1, 2], note: null };
    const answer = {
      ok: true,
      holdings: [{ name: `Tata ${RLO}Motors`, tags: ["auto", `${LRI}EV`] }, untouched],
      receipts: { [`r${RLO}1`]: { title: "Filing" } },
      ["__proto__"]: `${RLO}x`,
    };
    const closed = closeAnswerRuns(JSON.parse(JSON.stringify(answer))) as Record<string, any>;
    expect(closed.holdings[0]).toEqual({ name: `Tata ${RLO}Motors${PDF}`, tags: ["auto", `${LRI}EV${PDI}`] });
    expect(Object.keys(closed.receipts)).toEqual([`r${RLO}1${PDF}`]);
    expect(Object.getOwnPropertyDescriptor(closed, "__proto__")?.value, "a member, not the prototype").toBe(`${RLO}x${PDF}`);
    expect(Object.getPrototypeOf(closed)).toBe(Object.prototype);
    const plain = JSON.parse(JSON.stringify(untouched));
    expect(closeAnswerRuns(plain)).toBe(plain);
    expect(closeAnswerRuns(7)).toBe(7);
  });
});

describe("answers of any shape", () => {
  const DEPTH = 100_000;
  /** `inner` under DEPTH levels, arrays and objects in turn. */
  function deep(inner: unknown): unknown {
    let value = inner;
    for (let level = 0; level < DEPTH; level++) value = level % 2 === 0 ? [value] : { [`k${level % 3}`]: value };
    return value;
  }
  /** The levels above the innermost value, and that value, read without recursion. */
  function bottom(value: unknown): [levels: number, inner: unknown] {
    let levels = 0;
    while (value !== null && typeof value === "object") {
      value = Array.isArray(value) ? value[0] : Object.values(value)[0];
      levels++;
    }
    return [levels, value];
  }

  it("100,000 levels come through as they came, closed at the bottom where a run is left open", () => {
    const plain = deep("TCS");
    expect(closeAnswerRuns(plain), "nothing to close: the same answer").toBe(plain);
    const open = deep(`${RLO}x`);
    const closed = closeAnswerRuns(open);
    expect(closed === open, "a new answer, the given one untouched").toBe(false);
    expect(bottom(closed)).toEqual([DEPTH, `${RLO}x${PDF}`]);
    expect(bottom(open), "the answer given is left as it was").toEqual([DEPTH, `${RLO}x`]);
  });

  // [row, answer, its members after closing]
  const members: [string, Record<string, unknown>, [string, unknown][]][] = [
    ["a name that closing makes equal to another's", { [`${RLO}a`]: 1, [`${RLO}a${PDF}`]: 2 }, [[`${RLO}a${PDF}${PDF}`, 1], [`${RLO}a${PDF}`, 2]]],
    ["the same, the closed name first", { [`${RLO}a${PDF}`]: 2, [`${RLO}a`]: 1 }, [[`${RLO}a${PDF}${PDF}`, 1], [`${RLO}a${PDF}`, 2]]],
    [
      "three names that close alike, and one already taken",
      { [`${RLO}${RLO}a`]: 1, [`${RLO}${RLO}a${PDF}`]: 2, [`${RLO}${RLO}a${PDF}${PDF}`]: 3, [`${RLO}${RLO}a${PDF}${PDF}${PDF}`]: 4 },
      [[`${RLO}${RLO}a${PDF}${PDF}${PDF}${PDF}`, 1], [`${RLO}${RLO}a${PDF}${PDF}${PDF}${PDF}${PDF}`, 2], [`${RLO}${RLO}a${PDF}${PDF}`, 3], [`${RLO}${RLO}a${PDF}${PDF}${PDF}`, 4]],
    ],
  ];
  it.each(members)("%s: every member is kept, its name closed", (row, answer, after) => {
    const closed = closeAnswerRuns(answer) as Record<string, unknown>;
    expect(Object.entries(closed).sort(([, a], [, b]) => Number(a) - Number(b)), row).toEqual(after);
    for (const name of Object.keys(closed)) expect(runsLeftOpen(name), `${row}: ${JSON.stringify(name)}`).toBe(0);
  });
});

describe("the work of cutting and closing", () => {
  // Pairs of texts of one length: a shape that once cost a pass over the rest
  // of the text for each run, and an ordinary one. A text with a single run
  // costs one pass whatever the pairing does, so many runs are held to it too.
  const N = 2_000;
  const unclosed = `${RLO}xy `.repeat(N);
  const closed = `${RLO}x${PDF} `.repeat(N);
  const oneRun = `${RLO}xy ${"abc ".repeat(N - 1)}`;
  const pairs: [row: string, worst: string, ordinary: string][] = [
    ["runs left open, each ended by a blank, against as many closed runs", unclosed, closed],
    ["runs left open, each ended by a blank, against a single run", unclosed, oneRun],
    ["closed runs against a single run", closed, oneRun],
    ["closers with nothing to close under many open runs", RLO.repeat(2 * N) + PDI.repeat(2 * N), RLO.repeat(2 * N) + PDF.repeat(2 * N)],
  ];
  /**
   * The text as a string that counts how often its characters are read, so
   * that the work of a pass is counted, not timed: a pass per run reads the
   * rest of the text once for each run.
   */
  function counted(text: string): { text: string; reads: () => number } {
    let reads = 0;
    const target = new String(text);
    const proxy = new Proxy(target, {
      get(object, key) {
        if (typeof key === "string" && /^\d+$/.test(key)) reads++;
        const value = Reflect.get(object, key);
        return typeof value === "function" ? value.bind(text) : value;
      },
    });
    return { text: proxy as unknown as string, reads: () => reads };
  }
  it.each(pairs)("%s: about the same as the ordinary shape", (row, worst, ordinary) => {
    expect(worst.length, row).toBe(ordinary.length);
    for (const [name, work] of [
      ["pieces", bidiPieces],
      ["closing", closeDirectionRuns],
    ] as const) {
      const slow = counted(worst);
      const usual = counted(ordinary);
      // A text with nothing to close comes back as it was given.
      const answer = (r: unknown) => (Array.isArray(r) ? r : String(r));
      expect(answer(work(slow.text)), `${row}, ${name}`).toEqual(answer(work(worst)));
      work(usual.text);
      // Linear work reads each character a few times; a pass per run read
      // the text thousands of times over.
      expect(slow.reads(), `${row}, ${name}: characters read`).toBeLessThanOrEqual(4 * worst.length);
      expect(slow.reads(), `${row}, ${name}: against the ordinary shape's ${usual.reads()}`).toBeLessThanOrEqual(4 * Math.max(usual.reads(), worst.length));
    }
    expect(bidiPieces(worst).map((p) => p.text).join(""), row).toBe(worst);
  });
});
