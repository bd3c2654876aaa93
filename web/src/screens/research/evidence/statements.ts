// The statements sheet's rules: the body sent, when "Write" may be used, and
// the lines of a preview, a write and a refusal.
import type { StatementsRead } from "./schemas";

export const STATEMENTS_LEDE =
  "Type figures from a filing you are entitled to read. They land in the same table the forensic screens and period comparison read from, marked provider=operator — visibly not a vendor filing, and never overwritten by one without your say-so.";
export const STATEMENTS_HINT =
  "One row per period. Headers accept the annual report's own words — \"Trade Receivables\" works as well as totalReceivables. Period accepts 2024-03-31, Mar 2024, or FY24.";
export const STATEMENTS_SAMPLE = "period,statement,totalRevenue,netIncome\nFY24,income,245000,41200\nFY23,income,221000,38900";
export const STATEMENTS_LABEL_REQUIRED_TEXT = "A source label is required — name the document and page these figures come from.";
export const PREVIEW_FIRST_TEXT = "Preview the current text first — the write button reads the parse you have seen, not one you have not.";
export const PREVIEW_TITLE = "Preview — nothing has been written yet";

export interface StatementsForm {
  csv: string;
  sourceLabel: string;
  exchange: string;
  overwrite: boolean;
}

export function statementsBody(subject: string, form: StatementsForm, dryRun: boolean) {
  return {
    csv: form.csv,
    symbol: subject,
    exchange: form.exchange.trim(),
    source_label: form.sourceLabel.trim(),
    currency: "INR",
    overwrite: form.overwrite,
    dry_run: dryRun,
  };
}

/** A preview that was accepted, with the exact text it parsed. */
export interface Preview {
  csv: string;
  answer: StatementsRead;
}

/** "Write" sends only text whose accepted preview the user has seen. */
export const canWrite = (preview: Preview | null, csv: string) => preview !== null && preview.csv === csv && preview.answer.ok !== false;

const shown = (item: unknown) => (typeof item === "string" ? item : JSON.stringify(item));

export interface Block {
  title: string;
  items: string[];
}

/** What a preview shows: the periods, statements, unmapped headers, warnings and conflicts found. */
export function previewBlocks(answer: StatementsRead): Block[] {
  const unmapped = answer.unmapped_headers ?? answer.unmapped ?? [];
  const blocks: Block[] = [
    { title: "Periods resolved — check these before writing", items: (answer.periods ?? []).map(shown) },
    { title: "Statements: ", items: [(answer.statements ?? []).join(", ")] },
  ];
  if (unmapped.length > 0) blocks.push({ title: "Headers stored under their own name (no canonical match): ", items: [unmapped.join(", ")] });
  if ((answer.warnings ?? []).length > 0) blocks.push({ title: "Warnings", items: answer.warnings ?? [] });
  if ((answer.conflicts ?? []).length > 0) blocks.push({ title: "Conflicts", items: (answer.conflicts ?? []).map(shown) });
  return blocks;
}

/** What a write reports: the count, the conflicts skipped, the screens computing now and what each still misses. */
export function writeLines(answer: StatementsRead): string[] {
  const skipped = answer.skipped_conflicts ?? 0;
  const lines = [`Wrote ${answer.written ?? 0} figure(s).${skipped > 0 ? ` ${skipped} skipped as conflicts.` : ""}`];
  const computing = answer.screens?.computing ?? [];
  if (computing.length > 0) lines.push(`Screens computing now: ${computing.join(", ")}`);
  for (const [screen, columns] of Object.entries(answer.screens?.still_missing ?? {})) {
    if (columns.length > 0) lines.push(`${screen} still misses: ${columns.join(", ")}`);
  }
  return lines;
}

/** A refusal: the first parse error, else the core's detail, else its code. */
export function statementsRefusalText(answer: StatementsRead): string {
  const first = answer.errors?.find((e) => e.trim());
  if (first) return first;
  if (answer.detail?.trim()) return answer.detail.trim();
  const code = answer.error_code?.trim();
  return code ? `The core rejected the statements (${code}).` : "The core rejected the statements.";
}
