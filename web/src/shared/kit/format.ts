// Display formatters the desk surfaces share. Times are shown in India
// Standard Time whatever the computer's zone, by fixed +05:30 arithmetic (the
// zone has no daylight saving), with our own month names so no engine's
// locale data can turn "Sep" into "Sept". Numbers use Indian digit grouping.

const IST_OFFSET_MS = 330 * 60 * 1000;
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"] as const;

/** The core sends Unix seconds or milliseconds; values above 10^12 are milliseconds. */
export function toMillis(ts: number): number {
  return Math.abs(ts) > 1e12 ? ts : ts * 1000;
}

/** Unix seconds from a time the core sent in seconds or milliseconds. */
export function toSeconds(ts: number | null | undefined): number | null {
  if (ts == null || !Number.isFinite(ts)) return null;
  return toMillis(ts) / 1000;
}

interface IstParts {
  year: number;
  month: string;
  day: number;
  hour: number;
  minute: number;
}

function istParts(ts: number): IstParts | null {
  if (!Number.isFinite(ts)) return null;
  const shifted = new Date(toMillis(ts) + IST_OFFSET_MS);
  if (Number.isNaN(shifted.getTime())) return null;
  return {
    year: shifted.getUTCFullYear(),
    month: MONTHS[shifted.getUTCMonth()] ?? "",
    day: shifted.getUTCDate(),
    hour: shifted.getUTCHours(),
    minute: shifted.getUTCMinutes(),
  };
}

const two = (n: number) => String(n).padStart(2, "0");

/** "14 Sep 2026", the calendar day in India; "" for a missing or unreadable time. */
export function istDate(ts: number | null | undefined): string {
  const p = ts == null ? null : istParts(ts);
  return p ? `${p.day} ${p.month} ${p.year}` : "";
}

/** "09:05 IST". */
export function istTime(ts: number | null | undefined): string {
  const p = ts == null ? null : istParts(ts);
  return p ? `${two(p.hour)}:${two(p.minute)} IST` : "";
}

/** "14 Sep 2026, 09:05 IST". */
export function istDateTime(ts: number | null | undefined): string {
  const p = ts == null ? null : istParts(ts);
  return p ? `${p.day} ${p.month} ${p.year}, ${two(p.hour)}:${two(p.minute)} IST` : "";
}

const groupers = new Map<string, Intl.NumberFormat>();

/** A number with Indian digit grouping ("1,23,45,678.9") and the given fraction digits. */
export function indian(value: number, maxFraction = 2, minFraction = 0): string {
  const key = `${minFraction}:${maxFraction}`;
  let format = groupers.get(key);
  if (!format) {
    format = new Intl.NumberFormat("en-IN", {
      minimumFractionDigits: minFraction,
      maximumFractionDigits: maxFraction,
    });
    groupers.set(key, format);
  }
  // -0 after rounding reads as "-0"; a sign that rounds away is dropped.
  const text = format.format(value);
  return /^-0(?:\.0+)?$/.test(text) ? text.slice(1) : text;
}

/** A percentage with a fixed number of decimals: 12.345 → "12.3%". */
export function percent(value: number, digits = 1): string {
  return `${indian(value, digits, digits)}%`;
}

/** A signed number with fixed decimals ("+2.0", "-1.5", "0.0"). */
export function signed(value: number, digits = 1): string {
  const text = indian(value, digits, digits);
  return value > 0 && !/^0(?:\.0+)?$/.test(text) ? `+${text}` : text;
}

/** A signed percentage: 2 → "+2.0%". */
export function signedPercent(value: number, digits = 1): string {
  return `${signed(value, digits)}%`;
}

/**
 * How long something has stood still, short form: "{m}m" under an hour,
 * "{h}h {m}m" under a day, else "{d}d {h}h". Negative spans (a clock set
 * back) read as "0m".
 */
export function idleFor(ms: number): string {
  const minutes = Math.max(0, Math.floor(ms / 60_000));
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ${minutes % 60}m`;
  return `${Math.floor(hours / 24)}d ${hours % 24}h`;
}
