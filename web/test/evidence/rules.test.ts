import { afterEach, describe, expect, it, vi } from "vitest";
import { calculatorName, computeBody, formatResultNumber, initialFields, resultRows, splitCatalog } from "../../src/screens/research/evidence/calculators";
import {
  AS_OF_REQUIRED_TEXT,
  NOT_A_NUMBER_TEXT,
  SOURCE_LABEL_REQUIRED_TEXT,
  acceptedLines,
  answerBody,
  asOfInput,
  asOfWire,
  decideFile,
  fileSizeLabel,
  parseAsOf,
  parseValue,
  toBase64,
} from "../../src/screens/research/evidence/inputs";
import { MACRO_REFUSAL_CODES, macroBody, macroRefusalText, macroResult } from "../../src/screens/research/evidence/macro";
import { canWrite, previewBlocks, statementsRefusalText, writeLines } from "../../src/screens/research/evidence/statements";

afterEach(() => vi.useRealTimers());

describe("the as-of time", () => {
  it("parses only dates that survive the trip to a date and back", () => {
    const table: [name: string, typed: string, ok: boolean][] = [
      ["a real minute", "2026-02-14T10:05", true],
      ["30 February", "2026-02-30T10:00", false],
      ["hour 24", "2026-02-14T24:00", false],
      ["with seconds", "2026-02-14T10:05:00", false],
      ["a blank", "", false],
      ["a date only", "2026-02-14", false],
    ];
    for (const [name, typed, ok] of table) expect(parseAsOf(typed) !== null, name).toBe(ok);
    const d = parseAsOf("2026-02-14T10:05");
    expect([d?.getFullYear(), d?.getMonth(), d?.getDate(), d?.getHours(), d?.getMinutes()], "the local parts").toEqual([2026, 1, 14, 10, 5]);
  });

  it("sends the wall time at an offset with seconds and the offset", () => {
    const instant = new Date(Date.UTC(2026, 1, 14, 4, 30, 7));
    const table: [name: string, offset: number, wire: string][] = [
      ["India, +330", 330, "2026-02-14T10:00:07+05:30"],
      ["UTC", 0, "2026-02-14T04:30:07+00:00"],
      ["a negative zone across midnight", -480, "2026-02-13T20:30:07-08:00"],
      ["a half-hour west", -210, "2026-02-14T01:00:07-03:30"],
    ];
    for (const [name, offset, wire] of table) expect(asOfWire(instant, offset), name).toBe(wire);
  });

  it("refuses 30 February with the timestamp text and defaults to now", () => {
    expect(answerBody(1, { mode: "value", value: "5" }, "Annual report", "2026-02-30T10:00")).toEqual({ problem: AS_OF_REQUIRED_TEXT });
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 6, 3, 9, 7, 45));
    expect(asOfInput(new Date())).toBe("2026-07-03T09:07");
    const built = answerBody(1, { mode: "value", value: "5" }, "x", asOfInput(new Date()));
    const local = new Date(2026, 6, 3, 9, 7);
    expect(built, "the default goes out as the local minute").toEqual({
      body: { input_id: 1, mode: "value", value: 5, as_of: asOfWire(local, -local.getTimezoneOffset()), source_label: "x" },
    });
    expect("body" in built ? String(built.body.as_of).slice(0, 19) : built.problem).toBe("2026-07-03T09:07:00");
  });
});

describe("answers", () => {
  it("reads typed values", () => {
    const table: [typed: string, value: number | null][] = [
      ["1,250.5", 1250.5],
      ["-3", -3],
      ["1e3", 1000],
      ["12a", null],
      ["Infinity", null],
      ["", null],
      ["0x10", null],
    ];
    for (const [typed, value] of table) expect(parseValue(typed), typed).toBe(value);
  });

  it("checks the label, then the time, then the value, and builds each body", () => {
    const when = "2026-02-14T10:00";
    const asOf = asOfWire(parseAsOf(when) as Date, -(parseAsOf(when) as Date).getTimezoneOffset());
    const table: [name: string, built: ReturnType<typeof answerBody>, expected: unknown][] = [
      ["no label", answerBody(7, { mode: "value", value: "x" }, "  ", "bad"), { problem: SOURCE_LABEL_REQUIRED_TEXT }],
      ["no time", answerBody(7, { mode: "value", value: "x" }, "Filing", ""), { problem: AS_OF_REQUIRED_TEXT }],
      ["a letter", answerBody(7, { mode: "value", value: "12b" }, "Filing", when), { problem: NOT_A_NUMBER_TEXT }],
      [
        "a value",
        answerBody(7, { mode: "value", value: "1,250.5" }, " Filing p.4 ", when),
        { body: { input_id: 7, mode: "value", value: 1250.5, as_of: asOf, source_label: "Filing p.4" } },
      ],
      [
        "pasted text",
        answerBody("a1", { mode: "paste", text: "Revenue 12" }, "Page", when),
        { body: { input_id: "a1", mode: "upload", text: "Revenue 12", as_of: asOf, source_label: "Page" } },
      ],
      ["blank paste", answerBody(7, { mode: "paste", text: " \n" }, "Page", when), { problem: "Upload a file or paste text." }],
      [
        "a file",
        answerBody(7, { mode: "file", filename: "a.csv", bytes: new TextEncoder().encode("a,b") }, "Page", when),
        { body: { input_id: 7, mode: "upload", content_base64: "YSxi", filename: "a.csv", as_of: asOf, source_label: "Page" } },
      ],
    ];
    for (const [name, built, expected] of table) expect(built, name).toEqual(expected);
  });

  it("words saved, stale and skipped answers", () => {
    const table: [name: string, answer: Parameters<typeof acceptedLines>[0], lines: string[]][] = [
      ["saved, default kind", { ok: true, fetch_id: 41 }, ["Saved — receipt 41 is kind=user_supplied forever."]],
      [
        "stale with an age and notes",
        { ok: true, fetch_id: "f9", kind: "operator_price", stale: true, age_hours: 30.6, provenance_note: "From your label.", note: "Mind the date." },
        [
          "Saved — receipt f9 is kind=operator_price forever.",
          "STALE: this price is 31h old — beyond the 24h window. Verdicts built on it say so.",
          "From your label.",
          "Mind the date.",
        ],
      ],
      ["stale with no age", { fetch_id: 2, stale: true }, ["Saved — receipt 2 is kind=user_supplied forever.", "STALE: this price is 24+h old — beyond the 24h window. Verdicts built on it say so."]],
      ["skipped", { ok: true, status: "skipped" }, ["Skipped — the stage reports unknown rather than guessing."]],
    ];
    for (const [name, answer, lines] of table) expect(acceptedLines(answer), name).toEqual(lines);
  });
});

describe("the file decision", () => {
  const encoder = new TextEncoder();
  const file = (name: string, bytes: Uint8Array | number[], size?: number) => {
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let reads = 0;
    return {
      name,
      size: size ?? data.length,
      arrayBuffer: async () => {
        reads += 1;
        return data.slice().buffer;
      },
      reads: () => reads,
    };
  };
  const pdf = encoder.encode("%PDF-1.7\n%\xE2\xE3\n1 0 obj");

  it("decides by size, signature and text", async () => {
    const table: [name: string, f: ReturnType<typeof file>, refusal: string | null][] = [
      ["empty", file("a.csv", []), "The file is empty."],
      ["over the budget", file("big.csv", [], 5_000_001), "The file is 4.8 MB — the upload budget is about 5 MB."],
      ["exactly the budget", file("ok.txt", encoder.encode("a"), 5_000_000), null],
      ["a .pdf without the signature", file("report.PDF", encoder.encode("hello")), "This claims to be a PDF but does not carry a PDF signature."],
      ["a real .pdf", file("report.pdf", pdf), null],
      ["the signature under .txt", file("report.txt", pdf), null],
      ["a .csv of invalid UTF-8", file("prices.csv", [0x64, 0x61, 0xff, 0xfe, 0x31]), "The file is not valid UTF-8 text — re-export it with UTF-8 encoding (Excel: CSV UTF-8). Nothing was uploaded."],
      ["a .dat holding text", file("prices.dat", encoder.encode("date,close\n2026-01-02,101")), null],
      ["a .dat with a byte-order mark", file("prices.dat", [0xef, 0xbb, 0xbf, ...encoder.encode("a,b")]), null],
      ["a byte-order mark alone", file("bom.dat", [0xef, 0xbb, 0xbf]), "Only PDF and UTF-8 text/CSV are accepted."],
      ["a binary .bin", file("blob.bin", [0x00, 0xff, 0x10, 0x80, 0x41]), "Only PDF and UTF-8 text/CSV are accepted."],
      ["no extension, control bytes only", file("blob", [0x00, 0x01, 0x02]), "Only PDF and UTF-8 text/CSV are accepted."],
    ];
    for (const [name, f, refusal] of table) {
      const decision = await decideFile(f);
      expect(decision.ok ? null : decision.text, name).toBe(refusal);
    }
  });

  it("labels a chosen file's size", () => {
    const table: [bytes: number, label: string][] = [
      [900, "900 bytes"],
      [38_400, "37.5 KB"],
      [3_145_728, "3.0 MB"],
    ];
    for (const [bytes, label] of table) expect(fileSizeLabel(bytes), String(bytes)).toBe(label);
  });

  it("refuses by size before reading a byte", async () => {
    for (const size of [0, 5_000_001]) {
      const f = file("x.csv", [], size);
      await decideFile(f);
      expect(f.reads(), `size ${size}`).toBe(0);
    }
  });

  it("encodes in slices exactly as one encoding of the whole file", () => {
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 7919 + 13) % 256);
    const sliced = toBase64(bytes);
    const whole = Buffer.from(bytes).toString("base64");
    expect(sliced.length, "length").toBe(whole.length);
    expect(sliced === whole, "the same text").toBe(true);
  });
});

describe("statements", () => {
  it("allows Write only for the text of an accepted preview", () => {
    const preview = { csv: "period,revenue\nFY24,1", answer: { ok: true } };
    const table: [name: string, p: typeof preview | null, csv: string, ok: boolean][] = [
      ["no preview", null, "period,revenue\nFY24,1", false],
      ["the previewed text", preview, "period,revenue\nFY24,1", true],
      ["edited after the preview", preview, "period,revenue\nFY24,2", false],
      ["a refused preview", { ...preview, answer: { ok: false } }, "period,revenue\nFY24,1", false],
    ];
    for (const [name, p, csv, ok] of table) expect(canWrite(p, csv), name).toBe(ok);
  });

  it("words previews, writes and refusals", () => {
    expect(
      previewBlocks({ periods: ["2024-03-31", { period: "FY23" }], statements: ["income", "balance"], unmapped: ["Other Income"], warnings: ["FY23 has one column"] }),
    ).toEqual([
      { title: "Periods resolved — check these before writing", items: ["2024-03-31", '{"period":"FY23"}'] },
      { title: "Statements: ", items: ["income, balance"] },
      { title: "Headers stored under their own name (no canonical match): ", items: ["Other Income"] },
      { title: "Warnings", items: ["FY23 has one column"] },
    ]);
    expect(writeLines({ written: 6, skipped_conflicts: 2, screens: { computing: ["beneish"], still_missing: { piotroski: ["cfo", "assets"], altman: [] } } })).toEqual([
      "Wrote 6 figure(s). 2 skipped as conflicts.",
      "Screens computing now: beneish",
      "piotroski still misses: cfo, assets",
    ]);
    expect(writeLines({ written: 3 })).toEqual(["Wrote 3 figure(s)."]);
    const refusals: [name: string, answer: Parameters<typeof statementsRefusalText>[0], text: string][] = [
      ["first error", { ok: false, errors: ["", "Row 2: no period"], detail: "d" }, "Row 2: no period"],
      ["detail", { ok: false, detail: "Unknown symbol" }, "Unknown symbol"],
      ["code", { ok: false, error_code: "csv_required" }, "The core rejected the statements (csv_required)."],
    ];
    for (const [name, answer, text] of refusals) expect(statementsRefusalText(answer), name).toBe(text);
  });
});

describe("the macro sheet", () => {
  const form = { rows: [{ driver: "repo_rate", value: "6.50" }], sourceHost: " rbi.org.in ", sourceLabel: " Policy statement ", asOf: "2026-02-06", text: "repo rate 6.5" };

  it("checks in order and trims host and label", () => {
    const table: [name: string, f: typeof form, expected: unknown][] = [
      [
        "a non-number first, even with no text",
        { ...form, rows: [{ driver: "crr", value: "4 %" }, { driver: "slr", value: "x" }], text: "" },
        { problem: 'crr: "4 %" is not a number.' },
      ],
      ["no driver with a value", { ...form, rows: [{ driver: "crr", value: " " }], text: "" }, { problem: "Add at least one driver with a numeric value." }],
      [
        "no source text",
        { ...form, text: "  " },
        { problem: "Paste the sentence or table you read these figures in. Every value is checked against it — a number that is not in your source is refused." },
      ],
      [
        "a full sheet",
        { ...form, rows: [...form.rows, { driver: "systemic_liquidity", value: "1,20,000" }, { driver: "crr", value: "" }] },
        {
          body: {
            subject: "HDFCBANK",
            source_host: "rbi.org.in",
            source_label: "Policy statement",
            as_of: "2026-02-06",
            drivers: { repo_rate: 6.5, systemic_liquidity: 120000 },
            text: "repo rate 6.5",
          },
        },
      ],
    ];
    for (const [name, f, expected] of table) expect(macroBody("HDFCBANK", f), name).toEqual(expected);
  });

  it("words the refusals and the answer's lists", () => {
    for (const code of MACRO_REFUSAL_CODES) expect(macroRefusalText({ error_code: code, detail: "raw" }), code).not.toBe("raw");
    expect(macroRefusalText({ error_code: "bad_request", detail: "as_of is not a date" })).toBe("as_of is not a date");
    expect(macroRefusalText({ error_code: "bad_request" })).toBe("The core rejected the request.");
    expect(macroRefusalText({ error_code: "macro_source_host_invalid" })).toContain("rbi.org.in — no https:// and no path");
    expect(
      macroResult({
        set: { usdinr: 83.1 },
        failed: { repo_rate: "6.50 not found in source text" },
        satisfies_required_source_for: ["banks"],
        still_unset: { banks: ["crr", "slr"] },
      }),
    ).toEqual({ set: ["usdinr = 83.1"], refused: ["repo_rate: 6.50 not found in source text"], satisfies: ["banks"], unset: ["banks: crr, slr"] });
  });
});

describe("the calculators", () => {
  const off = { on: false, averagingDown: false, existingPositionPct: "" };

  it("sends only plain finite numbers, and a leg only when whole", () => {
    const typed = { ...initialFields(), account: "1e3", risk_pct: "1,000", entry: " -2.5 ", stop: "Infinity", bear_loss_pct: "" };
    expect(computeBody("reconcile_size", typed, off), "1e3 sent as 1000; a comma, Infinity and a blank left out").toEqual({
      op: "reconcile_size",
      account: 1000,
      entry: -2.5,
    });
    const legs = { ...initialFields(), call_premium: "ten" };
    expect(computeBody("collar", legs, off), "the call leg is dropped").toEqual({ op: "collar", entry: 100, put: { strike: 480, premium: 12 } });
    expect(computeBody("after_tax_comparison", initialFields(), off)).toEqual({
      op: "after_tax_comparison",
      gross_return_pct: 15,
      years: 5,
      short_term_rate_pct: 20,
      long_term_rate_pct: 12.5,
    });
    const lite = { on: true, averagingDown: true, existingPositionPct: "2" };
    expect(computeBody("max_loss_size", initialFields(), lite)).toEqual({
      op: "max_loss_size",
      account: 100000,
      risk_pct: 1,
      bear_loss_pct: 35,
      mode: "lite",
      averaging_down: true,
      existing_position_pct: 2,
    });
    expect(computeBody("kelly_fraction", initialFields(), lite), "the lite path is only for sizing").toEqual({ op: "kelly_fraction", win_prob: 0.55, win_loss_ratio: 1.5 });
  });

  it("formats results at six significant digits, grouped as the desk groups its numbers", () => {
    const table: [n: number, text: string][] = [
      [0.0000123, "1.23e-05"],
      [1234567, "1.23457e+06"],
      [999999.6, "1e+06"],
      [123456.4, "1,23,456"],
      [12500, "12,500"],
      [-4321.25, "-4,321.25"],
      [1000.0004, "1,000"],
      [999.9996, "1,000"],
      [100, "100"],
      [0.0001, "0.0001"],
      [12.5, "12.5"],
      [-0.333333333, "-0.333333"],
      [0, "0"],
      [1e21, "1e+21"],
    ];
    for (const [n, text] of table) expect(formatResultNumber(n), String(n)).toBe(text);
  });

  it("names calculators and the ids an answer carries in plain words, and leaves other text alone", () => {
    const table: readonly (readonly [id: string, name: string])[] = [
      ["stop_based_size", "Stop-based size"],
      ["stop_based", "Stop-based size"],
      ["max_loss", "Max-loss size"],
      ["friction_adjusted_rr", "Friction-adjusted R/R"],
      ["var_95", "Value at risk (95%)"],
      ["beta_hedge", "Beta hedge"],
      ["lite_cap", "Lite cap"],
      ["INR", "INR"],
      ["long", "long"],
      ["Cap reached", "Cap reached"],
      ["not_an id", "not_an id"],
      ["", ""],
    ];
    for (const [id, name] of table) expect(calculatorName(id), id).toBe(name);
  });

  it("lists result fields sorted without the fixed ones, and splits the catalog", () => {
    expect(
      resultRows({
        ok: true,
        op: "x",
        note: "n",
        detail: "d",
        error_code: null,
        stop_based: 1,
        max_loss: 2,
        shares: 125,
        risk_amount: 1000,
        capped_by: "lite_cap",
        binding_constraint: "stop_based",
        limits: { first: "max_loss", currency: "INR" },
      }),
    ).toEqual([
      ["binding constraint", "Stop-based size"],
      ["capped by", "Lite cap"],
      ["limits", "first Max-loss size, currency INR"],
      ["risk amount", "1,000"],
      ["shares", "125"],
    ]);
    expect(splitCatalog(["spread_cost_pct", "var_95", "collar", "adv_headroom", "collar", "beta_hedge"])).toEqual({
      known: ["adv_headroom", "collar", "spread_cost_pct"],
      unknown: ["beta_hedge", "var_95"],
    });
  });
});
