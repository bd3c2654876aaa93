// Tolerant readers for offering answers. Registries and exchange filings name
// the same field in several ways, so each field is read from a list of
// candidate keys, the first usable one winning; numbers written as text
// ("₹1,250.50") are read, and placeholder words count as missing.
export type Loose = Record<string, unknown>;

/** Words a registry writes where it has no value. */
const MISSING_WORDS = new Set(["unknown", "n/a", "na", "not available", "—", "-", ""]);
const TRUE_WORDS = new Set(["true", "yes", "verified", "1"]);
const FALSE_WORDS = new Set(["false", "no", "unverified", "0"]);

export const isLoose = (value: unknown): value is Loose =>
  typeof value === "object" && value !== null && !Array.isArray(value);

/** Whether a text is one of the placeholder words (compared trimmed, lower-cased). */
export const isMissingWord = (text: string): boolean => MISSING_WORDS.has(text.trim().toLowerCase());

/** A number from a finite number or a numeric text ("₹" and commas removed); null otherwise. */
export function numberOf(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value !== "string" || isMissingWord(value)) return null;
  const cleaned = value.replace(/[₹,]/g, "").trim();
  if (!/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(cleaned)) return null;
  const n = Number(cleaned);
  return Number.isFinite(n) ? n : null;
}

/** A text from a non-placeholder text or a finite number; null otherwise. */
export function textOf(value: unknown): string | null {
  if (typeof value === "number") return Number.isFinite(value) ? String(value) : null;
  if (typeof value !== "string" || isMissingWord(value)) return null;
  return value.trim();
}

/** A flag from a boolean, a number (non-zero is true) or a yes/no word; null otherwise. */
export function flagOf(value: unknown): boolean | null {
  if (typeof value === "boolean") return value;
  if (typeof value === "number") return Number.isFinite(value) ? value !== 0 : null;
  if (typeof value !== "string") return null;
  const word = value.trim().toLowerCase();
  if (TRUE_WORDS.has(word)) return true;
  if (FALSE_WORDS.has(word)) return false;
  return null;
}

function first<T>(record: unknown, keys: readonly string[], read: (v: unknown) => T | null): T | null {
  if (!isLoose(record)) return null;
  for (const key of keys) {
    const value = read(record[key]);
    if (value !== null) return value;
  }
  return null;
}

/** The first of `keys` holding a usable text. */
export const readText = (record: unknown, keys: readonly string[]): string | null => first(record, keys, textOf);
/** The first of `keys` holding a usable number. */
export const readNumber = (record: unknown, keys: readonly string[]): number | null => first(record, keys, numberOf);
/** The first of `keys` holding a readable flag. */
export const readFlag = (record: unknown, keys: readonly string[]): boolean | null => first(record, keys, flagOf);

/** The first of `keys` holding an object. */
export const readObject = (record: unknown, keys: readonly string[]): Loose | null =>
  first(record, keys, (v) => (isLoose(v) ? v : null));

/** The first of `keys` holding a list, its object rows kept. */
export function readRows(record: unknown, keys: readonly string[]): Loose[] {
  const list = first(record, keys, (v) => (Array.isArray(v) ? v : null));
  return list === null ? [] : list.filter(isLoose);
}

/** The first of `keys` holding a list, its usable texts kept. */
export function readTexts(record: unknown, keys: readonly string[]): string[] {
  const list = first(record, keys, (v) => (Array.isArray(v) ? v : null));
  return list === null ? [] : list.map(textOf).filter((t): t is string => t !== null);
}

/** The alias lists of the fields that more than one answer carries. */
export const ALIASES = {
  candidateName: ["canonical_name", "name", "display_name", "legal_name"],
  savedName: ["name", "display_name", "issuer_name", "legal_name"],
  board: ["board", "issue_type"],
  status: ["status", "lifecycle"],
  officialLink: ["official_source_url", "source_url", "official_url"],
  verified: ["officially_verified", "verified_official", "verified"],
  openDate: ["open_date", "issue_open_date"],
  closeDate: ["close_date", "issue_close_date"],
  priceFloor: ["price_floor", "price_band_low"],
  priceCap: ["price_cap", "price_band_high"],
  issueAmount: ["issue_amount", "total_issue_value", "issue_size", "total_cr"],
  freshIssue: ["fresh_issue_amount", "fresh_issue_value", "fresh_issue_cr"],
  offerForSale: ["ofs_amount", "ofs_value", "ofs_cr"],
} as const;
