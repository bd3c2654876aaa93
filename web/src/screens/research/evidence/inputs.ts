// The evidence answers' rules: the as-of time, the typed value, the file
// decision, the bodies sent and the texts of saved, skipped and refused
// answers. Pure functions, so the forms only draw them.
import type { z } from "zod";
import type { PendingInput } from "../api/answers";
import type { InputSubmitRead } from "./schemas";

export type PendingRequest = z.infer<typeof PendingInput>;

export const INPUTS_LEDE =
  "Data the configured providers cannot fetch. Answer what you can — a typed value needs a timestamp, a document needs a source. Skip anything you don't have; the stage reports unknown instead of guessing.";
export const INPUTS_OFFLINE_TEXT = "Engine offline. Reconnect to load evidence requests.";
export const INPUTS_EMPTY_TITLE = "No pending requests";
export const INPUTS_EMPTY_HINT = "Evidence requests appear here when a research stage needs a value or document that its providers cannot supply.";
export const PASTE_HINT = "Paste the relevant excerpt — figures, tables as text, or the page's content.";
export const FILE_HINT = "PDF, CSV, or plain text — CSV beats PDF for a price series.";
export const AS_OF_NOTE = "A value without a timestamp is never accepted. Timestamps you enter are read as-of, not as live quotes.";
export const SKIPPED_TEXT = "Skipped — the stage reports unknown rather than guessing.";
export const FILE_ACCEPT = ".pdf,.csv,.txt,.tsv,.json,.md";

export const AS_OF_REQUIRED_TEXT = "A timestamp is required — a value without one is never accepted.";
export const SOURCE_LABEL_REQUIRED_TEXT = "A source label is required — name the document or page the figure comes from.";
export const NOT_A_NUMBER_TEXT = "The value must be a number.";
export const UPLOAD_CONTENT_REQUIRED_TEXT = "Upload a file or paste text.";

/** The upload budget in bytes; a bigger file is refused before it is read. */
export const UPLOAD_BUDGET_BYTES = 5_000_000;
const MIB = 1_048_576;
/** Bytes become characters a slice at a time, so no call gets a huge argument list. */
const BASE64_SLICE = 32_768;

export const requestId = (r: PendingRequest) => r.input_id ?? r.id ?? null;
export const isValueRequest = (r: PendingRequest) => !r.kind || r.kind === "value";
export const acceptsLine = (r: PendingRequest) => `accepts: ${(r.accepts ?? []).join(" · ")}`;

const pad = (n: number, width = 2) => String(Math.trunc(Math.abs(n))).padStart(width, "0");

/**
 * A local date and time typed as YYYY-MM-DDTHH:MM, or null. Strict: the
 * parts must survive the trip to a date and back, so 30 February (or a time
 * a clock change skips) is refused rather than rolled over.
 */
export function parseAsOf(typed: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(typed.trim());
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1).map(Number) as [number, number, number, number, number];
  const date = new Date(y, mo - 1, d, h, mi);
  const same =
    date.getFullYear() === y && date.getMonth() === mo - 1 && date.getDate() === d && date.getHours() === h && date.getMinutes() === mi;
  return same ? date : null;
}

/**
 * The instant as wall time at `offsetMinutes` east of UTC, with seconds and
 * the offset: YYYY-MM-DDTHH:MM:SS+HH:MM (a minus sign west of UTC).
 */
export function asOfWire(date: Date, offsetMinutes: number): string {
  const wall = new Date(date.getTime() + offsetMinutes * 60_000);
  const sign = offsetMinutes < 0 ? "-" : "+";
  const off = Math.abs(offsetMinutes);
  return (
    `${pad(wall.getUTCFullYear(), 4)}-${pad(wall.getUTCMonth() + 1)}-${pad(wall.getUTCDate())}` +
    `T${pad(wall.getUTCHours())}:${pad(wall.getUTCMinutes())}:${pad(wall.getUTCSeconds())}` +
    `${sign}${pad(Math.floor(off / 60))}:${pad(off % 60)}`
  );
}

/** The as-of to send for a typed local time: the computer's own offset at that instant. */
export const localAsOfWire = (date: Date) => asOfWire(date, -date.getTimezoneOffset());

/** The form's default as-of: now, in the YYYY-MM-DDTHH:MM the field takes. */
export const asOfInput = (now: Date) =>
  `${pad(now.getFullYear(), 4)}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}T${pad(now.getHours())}:${pad(now.getMinutes())}`;

/** A local date as YYYY-MM-DD. */
export const dateInput = (now: Date) => asOfInput(now).slice(0, 10);

const PLAIN_DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

/** A plain decimal (optional sign, optional exponent) that is finite, else null. */
export function plainNumber(typed: string): number | null {
  const t = typed.trim();
  if (!PLAIN_DECIMAL.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/** A typed value with its thousands commas removed, or null when it is not a finite number. */
export const parseValue = (typed: string) => plainNumber(typed.replaceAll(",", ""));

export type FileDecision = { ok: true; bytes: Uint8Array } | { ok: false; text: string };

const TEXT_EXTENSIONS = new Set(["csv", "txt", "tsv", "json", "md"]);
const PDF_SIGNATURE = [0x25, 0x50, 0x44, 0x46, 0x2d]; // "%PDF-"

const startsWithPdfSignature = (bytes: Uint8Array) => PDF_SIGNATURE.every((b, i) => bytes[i] === b);

function decodesAsUtf8(bytes: Uint8Array): boolean {
  try {
    new TextDecoder("utf-8", { fatal: true, ignoreBOM: false }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

const holdsPrintableAscii = (bytes: Uint8Array) => bytes.some((b) => b >= 0x20 && b < 0x7f);

export const fileSizeText = (bytes: number) => (bytes / MIB).toFixed(1);

/** A chosen file's size for its row: bytes, KB or MB. */
export function fileSizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < MIB) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${fileSizeText(bytes)} MB`;
}

/**
 * Whether a chosen file may be uploaded. The size is checked from the file
 * itself before any byte is read; then the PDF signature, then UTF-8 text.
 */
export async function decideFile(file: { name: string; size: number; arrayBuffer(): Promise<ArrayBuffer> }): Promise<FileDecision> {
  if (file.size === 0) return { ok: false, text: "The file is empty." };
  if (file.size > UPLOAD_BUDGET_BYTES) {
    return {
      ok: false,
      text: `The file is ${fileSizeText(file.size)} MB — the upload budget is about ${(UPLOAD_BUDGET_BYTES / MIB).toFixed(0)} MB.`,
    };
  }
  const bytes = new Uint8Array(await file.arrayBuffer());
  const name = file.name.toLowerCase();
  const signed = startsWithPdfSignature(bytes);
  if (name.endsWith(".pdf") && !signed) return { ok: false, text: "This claims to be a PDF but does not carry a PDF signature." };
  if (signed) return { ok: true, bytes };
  const dot = name.lastIndexOf(".");
  const extension = dot >= 0 ? name.slice(dot + 1) : "";
  const utf8 = decodesAsUtf8(bytes);
  // TextDecoder drops a leading byte-order mark, so a BOM alone is no text.
  if (TEXT_EXTENSIONS.has(extension) || (utf8 && holdsPrintableAscii(bytes))) {
    return utf8
      ? { ok: true, bytes }
      : { ok: false, text: "The file is not valid UTF-8 text — re-export it with UTF-8 encoding (Excel: CSV UTF-8). Nothing was uploaded." };
  }
  return { ok: false, text: "Only PDF and UTF-8 text/CSV are accepted." };
}

/**
 * Base64 of the bytes. The byte string is built over slices and encoded
 * once: a slice of 32,768 bytes is no multiple of 3, so encoding each slice
 * on its own would put padding in the middle.
 */
export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(at, at + BASE64_SLICE));
  }
  return btoa(binary);
}

export type Answer =
  | { mode: "value"; value: string }
  | { mode: "paste"; text: string }
  | { mode: "file"; filename: string; bytes: Uint8Array };

/**
 * The body of an answer, or the first problem with it: the source label,
 * then the as-of time, then the value or document.
 */
export function answerBody(
  inputId: string | number,
  answer: Answer,
  sourceLabel: string,
  asOf: string,
): { body: Record<string, unknown> } | { problem: string } {
  const label = sourceLabel.trim();
  if (!label) return { problem: SOURCE_LABEL_REQUIRED_TEXT };
  const when = parseAsOf(asOf);
  if (!when) return { problem: AS_OF_REQUIRED_TEXT };
  const as_of = localAsOfWire(when);
  switch (answer.mode) {
    case "value": {
      const value = parseValue(answer.value);
      if (value === null) return { problem: NOT_A_NUMBER_TEXT };
      return { body: { input_id: inputId, mode: "value", value, as_of, source_label: label } };
    }
    case "paste":
      if (!answer.text.trim()) return { problem: UPLOAD_CONTENT_REQUIRED_TEXT };
      return { body: { input_id: inputId, mode: "upload", text: answer.text, as_of, source_label: label } };
    case "file":
      return {
        body: { input_id: inputId, mode: "upload", content_base64: toBase64(answer.bytes), filename: answer.filename, as_of, source_label: label },
      };
  }
}

export const skipBody = (inputId: string | number) => ({ input_id: inputId, mode: "skip" });

const REFUSALS: Readonly<Record<string, string>> = {
  as_of_required: AS_OF_REQUIRED_TEXT,
  source_label_required: SOURCE_LABEL_REQUIRED_TEXT,
  value_must_be_numeric: NOT_A_NUMBER_TEXT,
  value_must_be_finite: "The value must be a finite number.",
  price_must_be_positive: "A price must be greater than zero.",
  input_not_found: "This request no longer exists — it may have been resolved elsewhere.",
  input_already_resolved: "This request was already resolved.",
  invalid_input_mode: "The core did not accept this answer mode.",
  dossier_not_found: "The dossier for this request no longer exists.",
  pdf_parse_failed: "The PDF could not be read.",
  pdf_no_extractable_text: "No text layer found in the PDF — scanned documents are out of scope (no OCR).",
  pypdf_missing: "PDF support (pypdf) is missing from the local runtime.",
  binary_not_supported: "Only PDFs and UTF-8 text/CSV are accepted.",
  invalid_base64: "The file content could not be read.",
  upload_empty: "The upload is empty.",
  upload_content_required: UPLOAD_CONTENT_REQUIRED_TEXT,
};
export const INPUT_REFUSAL_CODES = Object.keys(REFUSALS);

/** A refused answer's text: the code's own text, else the core's detail, else a general one. */
export function inputRefusalText(answer: { error_code?: string | null; detail?: string | null }): string {
  const code = answer.error_code?.trim() ?? "";
  const known = REFUSALS[code];
  if (known) return known;
  if (answer.detail?.trim()) return answer.detail.trim();
  return code ? `The core rejected the input (${code}).` : "The core rejected the input.";
}

/** The lines of an accepted answer: skipped, or saved with its receipt and any staleness. */
export function acceptedLines(answer: InputSubmitRead): string[] {
  if (answer.status === "skipped") return [SKIPPED_TEXT];
  const lines = [`Saved — receipt ${answer.fetch_id ?? ""} is kind=${answer.kind?.trim() || "user_supplied"} forever.`];
  if (answer.stale) {
    const age = typeof answer.age_hours === "number" && Number.isFinite(answer.age_hours) ? String(Math.round(answer.age_hours)) : "24+";
    lines.push(`STALE: this price is ${age}h old — beyond the 24h window. Verdicts built on it say so.`);
  }
  if (answer.provenance_note?.trim()) lines.push(answer.provenance_note.trim());
  if (answer.note?.trim()) lines.push(answer.note.trim());
  return lines;
}
