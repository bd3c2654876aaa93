// A holding row as other surfaces know it: the key the palette and the voice
// actions find a row by, and the section the ledger files it under.
import type { Holding } from "./schemas";

export type Section = "equities" | "cash" | "unclassified";

export function sectionOf(h: Holding): Section {
  const cls = (h.asset_class ?? "").toLowerCase();
  if (cls === "cash") return "cash";
  if (cls === "equity") return "equities";
  return "unclassified";
}

export function rowKey(h: Holding): string {
  return [h.venue ?? "", h.exchange ?? "", h.symbol ?? "", h.id == null ? "" : String(h.id)].join(":");
}
