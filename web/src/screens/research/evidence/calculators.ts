// The position calculators: the calculators this desk knows, the inputs each
// sends, the body built from the typed fields, and the result's lines with
// our own six-significant-digit number form.
import { indian } from "../../../shared/kit/format";
import { plainNumber } from "./inputs";

export const CALCULATORS_LEDE =
  "You supply the numbers. The core returns arithmetic — not a recommendation, and not an order. A share count computed here never reaches a dossier.";
export const UNKNOWN_OPS_TITLE = "ALSO ON THE CORE — READ-ONLY HERE";
export const DEFAULT_OP = "reconcile_size";
export const DEFAULT_LITE_CAP_PCT = 5;

export type FieldKey =
  | "account"
  | "risk_pct"
  | "entry"
  | "stop"
  | "target"
  | "bear_loss_pct"
  | "win_prob"
  | "win_loss_ratio"
  | "bid"
  | "ask"
  | "order_value"
  | "avg_daily_value"
  | "put_strike"
  | "put_premium"
  | "call_strike"
  | "call_premium";

export const FIELDS: Readonly<Record<FieldKey, { label: string; initial: string }>> = {
  account: { label: "Account", initial: "100000" },
  risk_pct: { label: "Risk %", initial: "1" },
  entry: { label: "Entry", initial: "100" },
  stop: { label: "Stop / invalidation", initial: "92" },
  target: { label: "Target", initial: "120" },
  bear_loss_pct: { label: "Bear-case loss %", initial: "35" },
  win_prob: { label: "Win probability (0–1)", initial: "0.55" },
  win_loss_ratio: { label: "Win/loss ratio", initial: "1.5" },
  bid: { label: "Bid", initial: "98" },
  ask: { label: "Ask", initial: "100" },
  order_value: { label: "Order value", initial: "100000" },
  avg_daily_value: { label: "Average daily value", initial: "5000000" },
  put_strike: { label: "Put strike", initial: "480" },
  put_premium: { label: "Put premium", initial: "12" },
  call_strike: { label: "Call strike", initial: "520" },
  call_premium: { label: "Call premium", initial: "10" },
};

export const initialFields = (): Record<FieldKey, string> =>
  Object.fromEntries(Object.entries(FIELDS).map(([k, f]) => [k, f.initial])) as Record<FieldKey, string>;

type Leg = "put" | "call";

interface Calculator {
  label: string;
  fields: readonly FieldKey[];
  legs?: readonly Leg[];
  fixed?: Readonly<Record<string, number>>;
  sizing?: boolean;
}

export const CALCULATORS: Readonly<Record<string, Calculator>> = {
  reconcile_size: { label: "Reconcile size", fields: ["account", "risk_pct", "entry", "stop", "bear_loss_pct"], sizing: true },
  stop_based_size: { label: "Stop-based size", fields: ["account", "risk_pct", "entry", "stop"], sizing: true },
  max_loss_size: { label: "Max-loss size", fields: ["account", "risk_pct", "bear_loss_pct"], sizing: true },
  kelly_fraction: { label: "Kelly fraction", fields: ["win_prob", "win_loss_ratio"] },
  spread_cost_pct: { label: "Spread cost", fields: ["bid", "ask"] },
  adv_headroom: { label: "ADV headroom", fields: ["order_value", "avg_daily_value"] },
  friction_adjusted_rr: { label: "Friction-adjusted R/R", fields: ["entry", "stop", "target"] },
  after_tax_comparison: {
    label: "After-tax comparison",
    fields: [],
    fixed: { gross_return_pct: 15, years: 5, short_term_rate_pct: 20, long_term_rate_pct: 12.5 },
  },
  protective_put: { label: "Protective put", fields: ["entry"], legs: ["put"] },
  collar: { label: "Collar", fields: ["entry"], legs: ["put", "call"] },
  covered_call: { label: "Covered call", fields: ["entry"], legs: ["call"] },
};

/** The fields a calculator's form shows, legs included. */
export function fieldsOf(op: string): FieldKey[] {
  const calc = CALCULATORS[op];
  if (!calc) return [];
  return [...calc.fields, ...(calc.legs ?? []).flatMap((leg) => [`${leg}_strike`, `${leg}_premium`] as FieldKey[])];
}

/** The catalog's ops split into those this desk can run (sorted by id) and the rest. */
export function splitCatalog(ops: readonly string[]): { known: string[]; unknown: string[] } {
  const sorted = [...new Set(ops)].sort();
  return { known: sorted.filter((op) => op in CALCULATORS), unknown: sorted.filter((op) => !(op in CALCULATORS)) };
}

export interface Lite {
  on: boolean;
  averagingDown: boolean;
  existingPositionPct: string;
}

/**
 * The body for a calculator: only the fields that hold a plain finite
 * decimal; an option leg only when both its strike and premium do; the lite
 * path's members for the sizing calculators when it is on.
 */
export function computeBody(op: string, typed: Readonly<Record<FieldKey, string>>, lite: Lite): Record<string, unknown> {
  const calc = CALCULATORS[op];
  const body: Record<string, unknown> = { op };
  if (!calc) return body;
  for (const key of calc.fields) {
    const n = plainNumber(typed[key]);
    if (n !== null) body[key] = n;
  }
  for (const leg of calc.legs ?? []) {
    const strike = plainNumber(typed[`${leg}_strike`]);
    const premium = plainNumber(typed[`${leg}_premium`]);
    if (strike !== null && premium !== null) body[leg] = { strike, premium };
  }
  Object.assign(body, calc.fixed);
  if (calc.sizing && lite.on) {
    body.mode = "lite";
    body.averaging_down = lite.averagingDown;
    const existing = plainNumber(lite.existingPositionPct);
    if (existing !== null) body.existing_position_pct = existing;
  }
  return body;
}

const trimZeros = (digits: string) => (digits.includes(".") ? digits.replace(/\.?0+$/, "") : digits);

/**
 * A number at six significant digits, trailing zeros trimmed; in exponent
 * form ("1.23e-05", "1.23457e+06") when its decimal exponent is below -4 or
 * at least 6, else with the desk's Indian digit grouping ("12,500",
 * "1,23,456").
 */
export function formatResultNumber(n: number): string {
  if (!Number.isFinite(n)) return String(n);
  if (n === 0) return "0";
  const [mantissa = "", exp = "0"] = n.toExponential(5).split("e");
  const exponent = Number(exp);
  if (exponent < -4 || exponent >= 6) {
    return `${trimZeros(mantissa)}e${exponent < 0 ? "-" : "+"}${String(Math.abs(exponent)).padStart(2, "0")}`;
  }
  const plain = trimZeros(n.toFixed(Math.max(0, 5 - exponent)));
  // The digits are already rounded: grouping them keeps every one as it is.
  const fraction = plain.split(".")[1]?.length ?? 0;
  return indian(Number(plain), fraction, fraction);
}

// Calculators the core may offer that this desk has no form for, by their
// plain names; any other is named from its id's words.
const OTHER_CALCULATOR_NAMES: Readonly<Record<string, string>> = {
  var_95: "Value at risk (95%)",
};

/** A core id ("snake_case" words) as the words a reader expects. */
const LOOKS_LIKE_ID = /^[a-z][a-z0-9]*(?:_[a-z0-9]+)+$/;

/**
 * The plain name of a calculator or of an answer's id value: a calculator's
 * label (also for the constraint a sizing calculator is named for:
 * "stop_based" is the stop-based size), a known name, else the id's words
 * with the first one capitalised. Text that is not an id is kept as it is.
 */
export function calculatorName(id: string): string {
  const known = CALCULATORS[id] ?? CALCULATORS[`${id}_size`];
  if (known) return known.label;
  const named = OTHER_CALCULATOR_NAMES[id];
  if (named) return named;
  if (!LOOKS_LIKE_ID.test(id)) return id;
  const words = id.replaceAll("_", " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

const HIDDEN_RESULT_KEYS = new Set(["ok", "op", "note", "detail", "error_code", "stop_based", "max_loss"]);

function resultValue(value: unknown): string {
  if (typeof value === "number") return formatResultNumber(value);
  if (typeof value === "string") return calculatorName(value);
  if (Array.isArray(value)) return value.map(resultValue).join(", ");
  if (value && typeof value === "object") {
    return Object.entries(value)
      .map(([k, v]) => `${k.replaceAll("_", " ")} ${resultValue(v)}`)
      .join(", ");
  }
  return String(value);
}

/** The result's rows: every answer field but the fixed ones, sorted, with underscores as spaces. */
export function resultRows(answer: Record<string, unknown>): [label: string, value: string][] {
  return Object.keys(answer)
    .filter((k) => !HIDDEN_RESULT_KEYS.has(k))
    .sort()
    .map((k) => [k.replaceAll("_", " "), resultValue(answer[k])]);
}
