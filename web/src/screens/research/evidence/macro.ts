// The macro sheet's rules: its drivers, the checks made before sending, the
// body, the refusal texts and the lines of the answer.
import { parseValue } from "./inputs";
import type { MacroRead } from "./schemas";

export const MACRO_DRIVERS: readonly (readonly [key: string, label: string])[] = [
  ["repo_rate", "RBI repo rate (%)"],
  ["crr", "Cash reserve ratio (%)"],
  ["slr", "Statutory liquidity ratio (%)"],
  ["systemic_liquidity", "Systemic liquidity (₹ cr)"],
  ["credit_deposit_ratio", "Credit-deposit ratio (%)"],
  ["gsec_10y_yield", "10-year G-sec yield (%)"],
  ["usdinr", "USD/INR"],
  ["us_gdp_growth_pct", "US GDP growth (%)"],
  ["rural_wage_growth_pct", "Rural wage growth (%)"],
  ["food_inflation_pct", "Food inflation (%)"],
  ["brent_crude_usd", "Brent crude (USD/bbl)"],
];

export const MACRO_LEDE =
  "Values are shared by every dossier, weighted as operator-supplied (0.7) and never as a filing. The host you declare is what lets a sector pack's required-source gate match.";
export const MACRO_EXACT_NOTE = "Type each number exactly as it appears in your source — 6.5 and 6.50 are different strings, and the check is textual.";
export const MACRO_HOST_HINT = "A bare hostname — where you read it. No https://, no path.";
export const MACRO_TEXT_HINT =
  "Not optional and not a note. Every value above is checked against this text, and a number that does not appear in it is refused — so paste the paragraph or table you actually read the figures in.";

const REFUSALS: Readonly<Record<string, string>> = {
  macro_source_host_invalid:
    "The source host must be the bare host name you read the figures on, for example rbi.org.in — no https:// and no path.",
  macro_source_label_required: "A source label is required — name the document and page these figures come from.",
  macro_as_of_required: "A date is required.",
  macro_drivers_required: "Add at least one driver with a numeric value.",
  macro_source_text_required:
    "Paste the sentence or table you read these figures in. Every value is checked against it — a number that is not in your source is refused.",
  no_dossier: "No open dossier for this subject — open it in Research first. The macro values themselves are then shared by every dossier.",
  subject_required: "A subject is required.",
};
export const MACRO_REFUSAL_CODES = Object.keys(REFUSALS);

export function macroRefusalText(answer: { error_code?: string | null; detail?: string | null }): string {
  const known = REFUSALS[answer.error_code?.trim() ?? ""];
  return known ?? (answer.detail?.trim() || "The core rejected the request.");
}

export interface DriverRow {
  driver: string;
  value: string;
}

export interface MacroForm {
  rows: readonly DriverRow[];
  sourceHost: string;
  sourceLabel: string;
  asOf: string;
  text: string;
}

/**
 * The body to send, or the first problem: a value that is not a number,
 * then no driver with a value, then no source text. Empty values are
 * skipped and thousands commas removed.
 */
export function macroBody(subject: string, form: MacroForm): { body: Record<string, unknown> } | { problem: string } {
  const drivers: Record<string, number> = {};
  for (const row of form.rows) {
    const typed = row.value.trim();
    if (!typed) continue;
    const n = parseValue(typed);
    if (n === null) return { problem: `${row.driver}: "${typed}" is not a number.` };
    drivers[row.driver] = n;
  }
  if (Object.keys(drivers).length === 0) return { problem: macroRefusalText({ error_code: "macro_drivers_required" }) };
  if (!form.text.trim()) return { problem: macroRefusalText({ error_code: "macro_source_text_required" }) };
  return {
    body: {
      subject,
      source_host: form.sourceHost.trim(),
      source_label: form.sourceLabel.trim(),
      as_of: form.asOf,
      drivers,
      text: form.text,
    },
  };
}

export interface MacroResult {
  set: string[];
  refused: string[];
  satisfies: string[];
  unset: string[];
}

export function macroResult(answer: MacroRead): MacroResult {
  return {
    set: Object.entries(answer.set ?? {}).map(([d, n]) => `${d} = ${n}`),
    refused: Object.entries(answer.failed ?? {}).map(([d, why]) => `${d}: ${why}`),
    satisfies: answer.satisfies_required_source_for ?? [],
    unset: Object.entries(answer.still_unset ?? {}).map(([sector, drivers]) => `${sector}: ${drivers.join(", ")}`),
  };
}
