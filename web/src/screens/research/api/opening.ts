// Opening a dossier: used by the picker, by pending navigation and by the
// list's "Open dossier". The core opens (or creates) the dossier, its answer
// is read once, and the subject is shown only when the screen is still the
// one the user asked from.
import type { QueryClient } from "@tanstack/react-query";
import { callChecked } from "../../../shell/bridge";
import { ui } from "../../../shell/store";
import { OpenAnswer, refusalText } from "./answers";
import { RESEARCH_KEYS, readSubject } from "./reads";

export const NAVIGATION_CANCELLED_TEXT = "The navigation was cancelled.";
export const CHOOSE_COMPANY_TEXT = "Choose a company first.";
export const OPEN_FAILED_TEXT = "The dossier could not be opened.";
export const SCREEN_CHANGED_TEXT = "The screen changed before the dossier could be shown.";
export const OPENED_UNREADABLE_TEXT = "The dossier was opened but could not be read. Retry from Research.";

export const exchangeMismatchText = (exchange: string, requested: string) =>
  `This saved dossier uses ${exchange}. The requested ${requested} listing did not change its exchange or revision.`;

export interface OpenRequest {
  subject: string;
  exchange?: string | null;
  signal?: AbortSignal;
}

export type OpenOutcome =
  | { ok: true; subject: string; detail: string | null; created: boolean; warning: string }
  | { ok: false; text: string };

const fail = (text: string): OpenOutcome => ({ ok: false, text });

export async function openDossier(queryClient: QueryClient, request: OpenRequest): Promise<OpenOutcome> {
  if (request.signal?.aborted) return fail(NAVIGATION_CANCELLED_TEXT);
  const typed = request.subject.trim().toUpperCase();
  if (typed === "") return fail(CHOOSE_COMPANY_TEXT);
  const exchange = request.exchange?.trim() || null;
  const before = ui();
  const screen = [before.sessionGeneration, before.selection, before.researchOpenSubject] as const;
  const changed = () => {
    const now = ui();
    return (
      request.signal?.aborted === true ||
      now.sessionGeneration !== screen[0] ||
      now.selection !== screen[1] ||
      now.researchOpenSubject !== screen[2]
    );
  };
  try {
    const opened = (
      await callChecked(OpenAnswer, "research.open", {
        body: exchange ? { subject: typed, exchange } : { subject: typed },
        signal: request.signal,
      })
    ).data;
    if (opened.ok !== true) return fail(refusalText(opened, OPEN_FAILED_TEXT));
    const subject = (opened.subject || opened.dossier?.subject || typed).trim();
    const read = await readSubject(subject, request.signal);
    if (changed()) return fail(SCREEN_CHANGED_TEXT);
    if (!read.dossier) return fail(OPENED_UNREADABLE_TEXT);

    queryClient.setQueryData(RESEARCH_KEYS.subject(subject), read);
    void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.list });
    const warnings = [opened.subject_warning, opened.prescreen_warning].filter((w): w is string => !!w?.trim()).map((w) => w.trim());
    const filedExchange = read.dossier.exchange?.trim();
    if (exchange && filedExchange && filedExchange.toUpperCase() !== exchange.toUpperCase()) {
      warnings.push(exchangeMismatchText(filedExchange, exchange));
    }
    const warning = warnings.join(" ");
    const s = ui();
    s.setWorkspace(`dossier:${subject}:openingNotice`, warning);
    if (opened.created === true) s.setWorkspace(`dossier:${subject}:briefOpen`, true);
    s.openResearchInRail(subject);
    return { ok: true, subject, detail: opened.detail ?? null, created: opened.created === true, warning };
  } catch (reason) {
    if (changed()) return fail(SCREEN_CHANGED_TEXT);
    return fail(reason instanceof Error ? reason.message : String(reason));
  }
}

/** Opens a dossier and puts a failure on the shell's error line. */
export async function openDossierShowingFailure(queryClient: QueryClient, request: OpenRequest): Promise<OpenOutcome> {
  const outcome = await openDossier(queryClient, request);
  if (!outcome.ok) ui().setError(outcome.text);
  return outcome;
}
