import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { Calculators } from "../../src/screens/research/evidence/Calculators";
import { INPUT_REFUSAL_CODES, inputRefusalText } from "../../src/screens/research/evidence/inputs";
import { InputsSheet } from "../../src/screens/research/evidence/InputsSheet";
import { StatementsSheet } from "../../src/screens/research/evidence/StatementsSheet";
import { INITIAL, useUi } from "../../src/shell/store";
import { installFakeHost } from "../../test-support/host";

type Answer = [number, unknown] | { reject: unknown };
interface Sent {
  operation: string;
  body: unknown;
  query: unknown;
}

let sent: Sent[];
let script: Record<string, Answer>;

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL, phase: "shell", conn: "connected", selection: "research" });
  sent = [];
  script = {};
  installFakeHost({
    handlers: {
      core_request: (args: Sent) => {
        sent.push({ operation: args.operation, body: args.body, query: args.query });
        const answer = script[args.operation];
        if (!answer) throw `no answer scripted for ${args.operation}`;
        return "reject" in answer ? Promise.reject(answer.reject) : answer;
      },
      cancel_core_request: () => null,
    },
  });
});
afterEach(() => {
  cleanup();
  setHostBridge(null);
});

function renderIn(node: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(<QueryClientProvider client={client}>{node}</QueryClientProvider>);
}

const sentTo = (operation: string) => sent.filter((s) => s.operation === operation);
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe("the inputs sheet", () => {
  const request = { input_id: 11, subject: "TCS", stage_key: "financials", kind: "value", accepts: ["number", "percent"], field: "promoter_pledge_pct", prompt: "Promoter pledge %" };

  it("reads this subject's requests, narrows to a field and shows the lede and card", async () => {
    script["research.inputs"] = [200, { ok: true, inputs: [request, { ...request, input_id: 12, field: "capex_cr", prompt: "Capex" }] }];
    renderIn(<InputsSheet subject="TCS" field="promoter_pledge_pct" onClose={() => {}} />);
    await screen.findByText("Promoter pledge %");
    expect(screen.queryByText("Capex"), "another field is left out").toBeNull();
    expect(screen.getByText("Requested evidence: promoter_pledge_pct")).toBeTruthy();
    expect(screen.getByText("accepts: number · percent")).toBeTruthy();
    expect(sentTo("research.inputs")[0]?.query, "the subject's own read").toEqual({ subject: "TCS" });
  });

  it("shows every refusal, as a 400 body and as ok false, and a bridge failure's message, keeping the fields", async () => {
    script["research.inputs"] = [200, { ok: true, inputs: [request] }];
    renderIn(<InputsSheet subject={null} field="" onClose={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Answer" }));
    type("Value", "1,250.5");
    type("Source label (required)", "Shareholding pattern Q3");
    const rows: [name: string, answer: Answer, text: string][] = [];
    for (const code of [...INPUT_REFUSAL_CODES, "rate_limited"]) {
      rows.push([`${code} as 400`, [400, { error_code: code }], inputRefusalText({ error_code: code })]);
      rows.push([`${code} as ok false`, [200, { ok: false, error_code: code }], inputRefusalText({ error_code: code })]);
    }
    rows.push(["a detail for an unknown code", [400, { ok: false, error_code: "odd", detail: "Odd thing." }], "Odd thing."]);
    rows.push(["no code at all", [200, { ok: false }], "The core rejected the input."]);
    rows.push(["a bad_status 500", { reject: { kind: "bad_status", detail: "core exploded", status: 500 } }, "core exploded"]);
    expect(rows.find((r) => r[0] === "value_must_be_finite as 400")?.[2]).toBe("The value must be a finite number.");
    expect(rows.find((r) => r[0] === "rate_limited as 400")?.[2]).toBe("The core rejected the input (rate_limited).");
    for (const [name, answer, text] of rows) {
      script["research.inputSubmit"] = answer;
      const before = sentTo("research.inputSubmit").length;
      fireEvent.click(screen.getByRole("button", { name: "Submit value" }));
      expect((await screen.findByRole("alert")).textContent, name).toBe(text);
      expect(sentTo("research.inputSubmit").length - before, `${name}: one submission`).toBe(1);
      expect((screen.getByLabelText("Value") as HTMLInputElement).value, `${name}: value kept`).toBe("1,250.5");
      expect((screen.getByLabelText("Source label (required)") as HTMLInputElement).value, `${name}: label kept`).toBe("Shareholding pattern Q3");
    }
    const body = sentTo("research.inputSubmit")[0]?.body as Record<string, unknown>;
    expect([body.input_id, body.mode, body.value, body.source_label], "the value body").toEqual([11, "value", 1250.5, "Shareholding pattern Q3"]);
    expect(String(body.as_of)).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:00[+-]\d\d:\d\d$/);
  });

  it("shows a saved answer's lines and reads the requests again; a skip says so", async () => {
    script["research.inputs"] = [200, { ok: true, inputs: [request, { ...request, input_id: 12, prompt: "Capex" }] }];
    renderIn(<InputsSheet subject={null} field="" onClose={() => {}} />);
    const cards = await screen.findAllByRole("listitem");
    fireEvent.click(within(cards[0] as HTMLElement).getByRole("button", { name: "Answer" }));
    type("Value", "3.5");
    type("Source label (required)", "Filing");
    script["research.inputSubmit"] = [200, { ok: true, status: "saved", fetch_id: 77, stale: true, age_hours: 40 }];
    const reads = sentTo("research.inputs").length;
    fireEvent.click(screen.getByRole("button", { name: "Submit value" }));
    await screen.findByText("Saved — receipt 77 is kind=user_supplied forever.");
    expect(screen.getByText("STALE: this price is 40h old — beyond the 24h window. Verdicts built on it say so.")).toBeTruthy();
    await screen.findByText("Capex");
    expect(sentTo("research.inputs").length, "read again after saving").toBeGreaterThan(reads);

    script["research.inputSubmit"] = [200, { ok: true, status: "skipped" }];
    const second = screen.getAllByRole("listitem")[1] as HTMLElement;
    fireEvent.click(within(second).getByRole("button", { name: "Skip" }));
    await within(second).findByText("Skipped — the stage reports unknown rather than guessing.");
    expect(sentTo("research.inputSubmit").at(-1)?.body).toEqual({ input_id: 12, mode: "skip" });
  });

  it("draws the empty, refused and offline states", async () => {
    const table: [name: string, answer: Answer, text: string][] = [
      ["empty", [200, { ok: true, inputs: [] }], "No pending requests"],
      ["refused", [200, { ok: false, detail: "Research store locked." }], "Research store locked."],
      ["failed", { reject: { kind: "transport", detail: "Core unreachable.", status: null } }, "Core unreachable."],
    ];
    for (const [name, answer, text] of table) {
      script["research.inputs"] = answer;
      renderIn(<InputsSheet subject="TCS" field="" onClose={() => {}} />);
      expect(await screen.findByText(text), name).toBeTruthy();
      cleanup();
    }
    useUi.setState({ conn: "disconnected" });
    renderIn(<InputsSheet subject="TCS" field="" onClose={() => {}} />);
    expect(screen.getByText("Engine offline. Reconnect to load evidence requests.")).toBeTruthy();
    expect(sentTo("research.inputs").length, "no read while offline").toBe(3);
  });
});

describe("the statements sheet", () => {
  it("writes only the previewed text, after a fresh preview", async () => {
    renderIn(<StatementsSheet subject="TCS" onClose={() => {}} />);
    const write = () => screen.getByRole("button", { name: "Write" }) as HTMLButtonElement;
    type("Statements (CSV)", "period,statement,totalRevenue\nFY24,income,10");
    type("Source label (required)", " FY24 annual report p.112 ");
    type("Exchange (optional)", " BSE ");
    expect(write().disabled, "no preview yet").toBe(true);
    script["fundamentals.statements"] = [200, { ok: true, dry_run: true, periods: ["2024-03-31"], statements: ["income"] }];
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    await screen.findByText("Preview — nothing has been written yet");
    expect(write().disabled, "after the preview").toBe(false);
    type("Statements (CSV)", "period,statement,totalRevenue\nFY24,income,11");
    expect(write().disabled, "after an edit").toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    await screen.findByText("Preview — nothing has been written yet");
    await screen.findByRole("button", { name: "Write" });
    expect(write().disabled, "after the second preview").toBe(false);
    script["fundamentals.statements"] = [200, { ok: true, written: 4, skipped_conflicts: 1 }];
    fireEvent.click(write());
    await screen.findByText("Wrote 4 figure(s). 1 skipped as conflicts.");
    const bodies = sentTo("fundamentals.statements").map((s) => s.body);
    expect(bodies.at(-1)).toEqual({
      csv: "period,statement,totalRevenue\nFY24,income,11",
      symbol: "TCS",
      exchange: "BSE",
      source_label: "FY24 annual report p.112",
      currency: "INR",
      overwrite: false,
      dry_run: false,
    });
    expect(bodies.map((b) => (b as { dry_run: boolean }).dry_run)).toEqual([true, true, false]);

    script["fundamentals.statements"] = [400, { ok: false, errors: ["Row 3: no period"] }];
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Row 3: no period");
    expect(write().disabled, "a refused preview").toBe(true);
  });
});

describe("the calculators", () => {
  it("lists known and unknown ops, computes, and titles a 400 as Refused", async () => {
    script["planning.catalog"] = [200, { ok: true, ops: ["stop_based_size", "var_95", "reconcile_size", "kelly_fraction"], lite_position_cap_pct: 4 }];
    renderIn(<Calculators onClose={() => {}} />);
    const select = (await screen.findByLabelText("Calculator")) as HTMLSelectElement;
    expect(select.value, "the default").toBe("reconcile_size");
    expect([...select.options].map((o) => o.textContent)).toEqual(["Kelly fraction", "Reconcile size", "Stop-based size"]);
    expect(within(screen.getByRole("region", { name: "ALSO ON THE CORE — READ-ONLY HERE" })).getByText("Value at risk (95%)")).toBeTruthy();
    expect(screen.queryByText("var_95"), "no internal id").toBeNull();
    expect(screen.getByRole("switch", { name: "Lite path (4% cap; no averaging down)" })).toBeTruthy();

    type("Account", "1e3");
    script["planning.compute"] = [200, { ok: true, op: "reconcile_size", shares: 1234567, risk_amount: 0.0000123, stop_based: 9 }];
    fireEvent.click(screen.getByRole("button", { name: "Compute" }));
    const result = await screen.findByRole("region", { name: "Result" });
    expect(within(result).getByText("1.23457e+06")).toBeTruthy();
    expect(within(result).getByText("1.23e-05")).toBeTruthy();
    expect(within(result).queryByText("stop based"), "an excluded key").toBeNull();
    expect(sentTo("planning.compute")[0]?.body).toEqual({ op: "reconcile_size", account: 1000, risk_pct: 1, entry: 100, stop: 92, bear_loss_pct: 35 });

    fireEvent.change(select, { target: { value: "kelly_fraction" } });
    script["planning.compute"] = [400, { ok: false, op: "kelly_fraction", error_code: "bad_input", detail: "win_prob must be below 1" }];
    fireEvent.submit(screen.getByRole("form", { name: "Calculator form" }));
    const refused = await screen.findByRole("region", { name: "Refused" });
    expect(within(refused).getByText("win_prob must be below 1")).toBeTruthy();
    expect(sentTo("planning.catalog").length, "the catalog is read once").toBe(1);
  });
});
