// The notices above an open dossier, in the order they are shown: each a
// fixed text with the core's details.
import type { SubjectRead } from "./api/answers";
import { isFrozen, stageRows } from "./model";
import {
  FROZEN_BANNER_DEFAULT,
  FROZEN_TEXT,
  LITE_TEXT,
  NO_BRIEF_TEXT,
  PRESCREEN_UNCOMPUTED_DEFAULT,
  prescreenFailedText,
} from "./texts";

export interface Notice {
  id: string;
  tone: "alert" | "info";
  lines: string[];
}

export function dossierNotices(read: SubjectRead): Notice[] {
  const notices: Notice[] = [];
  const dossier = read.dossier;
  const prescreen = read.prescreen;
  if (prescreen?.verdict === "fail") {
    const reasons = (prescreen.kill_reasons ?? []).filter((r) => r.trim() !== "").join("; ");
    notices.push({ id: "prescreen", tone: "alert", lines: [prescreenFailedText(reasons, prescreen.overridden === true)] });
  }
  const unavailable = (prescreen?.checks ?? []).filter((c) => c.verdict === "unavailable" || c.verdict === "uncomputable");
  if (unavailable.length > 0) {
    const names = unavailable.map((c) => `${c.name ?? ""} — ${c.reason ?? ""}`).join("; ");
    notices.push({ id: "prescreen-checks", tone: "info", lines: [`${prescreen?.note?.trim() || PRESCREEN_UNCOMPUTED_DEFAULT} Unavailable: ${names}`] });
  }
  if (isFrozen(dossier, read)) {
    const frozen = typeof read.frozen === "object" && read.frozen ? read.frozen : null;
    const lines = [FROZEN_TEXT, frozen?.banner?.trim() || FROZEN_BANNER_DEFAULT];
    const event = frozen?.event;
    if (typeof event === "string" && event.trim()) lines.push(event.trim());
    else if (event && typeof event === "object") {
      const e = event as Record<string, unknown>;
      const said = [e.headline, e.title, e.label].find((v) => typeof v === "string" && v.trim() !== "");
      if (typeof said === "string") lines.push(said);
    }
    for (const item of frozen?.items ?? []) lines.push([item.source, item.title].filter(Boolean).join(" · "));
    notices.push({ id: "frozen", tone: "alert", lines });
  }
  const anyDone = stageRows(read).some((r) => r.state === "complete");
  if (!read.brief && !anyDone) notices.push({ id: "no-brief", tone: "info", lines: [NO_BRIEF_TEXT] });
  if (dossier?.mode === "lite") notices.push({ id: "lite", tone: "info", lines: [LITE_TEXT] });
  return notices;
}
