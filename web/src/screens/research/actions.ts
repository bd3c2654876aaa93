// The actions on an open dossier: restart, stage re-runs, audit, the news
// check and re-reading the news. Restart, audit, re-read and re-runs share a
// settling step: the audit receipt stays hidden from the start of the action
// until the subject has been read again from the core (nothing cached).
import type { QueryClient } from "@tanstack/react-query";
import { callChecked } from "../../shell/bridge";
import { ui } from "../../shell/store";
import { ActionAnswer, RefreshAnswer, TripwireAnswer, refusalText } from "./api/answers";
import { shortStageName } from "./model";
import { RESEARCH_KEYS, readSubject } from "./api/reads";

export const AUDIT_UNVERIFIED_TEXT = "The audit's current evidence could not be verified. Refresh the dossier.";
export const AUDIT_FAILED_TEXT = "The audit did not complete.";
export const REOPEN_FAILED_TEXT = "The stages could not be reopened.";
export const restartQuestion = (subject: string) => `Restart ${subject} from stage 1?`;
export const reopenedText = (stages: readonly string[]) => `Reopened ${stages.map(shortStageName).join(", ")}. Press Start to run them.`;

export type Outcome = { ok: boolean; text: string | null };

const message = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

/**
 * Runs an action inside the settling step: `settling(true)` first; after the
 * action the subject is read afresh (the list and inputs are marked stale),
 * and a failed read puts the verification text on the shell's error line.
 */
export async function settle<T>(queryClient: QueryClient, subject: string, settling: (on: boolean) => void, action: () => Promise<T>): Promise<T> {
  settling(true);
  try {
    return await action();
  } finally {
    const key = RESEARCH_KEYS.subject(subject);
    try {
      const read = await readSubject(subject);
      queryClient.setQueryData(key, read);
    } catch {
      ui().setError(AUDIT_UNVERIFIED_TEXT);
    }
    void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.list });
    void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.inputs });
    settling(false);
  }
}

export async function restart(subject: string): Promise<Outcome> {
  const answer = (await callChecked(ActionAnswer, "research.restart", { body: { subject } })).data;
  return answer.ok === false ? { ok: false, text: refusalText(answer, "The dossier could not be restarted.") } : { ok: true, text: null };
}

export async function redoStage(subject: string, stage: string): Promise<Outcome> {
  const answer = (await callChecked(ActionAnswer, "research.redoStage", { body: { subject, stage } })).data;
  return answer.ok === false ? { ok: false, text: refusalText(answer, "The stage could not be reopened.") } : { ok: true, text: null };
}

export async function audit(subject: string): Promise<Outcome> {
  const answer = (await callChecked(ActionAnswer, "research.audit", { body: { subject, force: true } })).data;
  return answer.ok === false ? { ok: false, text: refusalText(answer, AUDIT_FAILED_TEXT) } : { ok: true, text: null };
}

export async function rereadNews(subject: string): Promise<Outcome> {
  try {
    const answer = (await callChecked(RefreshAnswer, "research.refresh", { body: { subject } })).data;
    if (answer.ok !== true) return { ok: false, text: refusalText(answer, REOPEN_FAILED_TEXT) };
    return { ok: true, text: reopenedText(answer.stages ?? []) };
  } catch (reason) {
    return { ok: false, text: `The stages could not be reopened: ${message(reason)}` };
  }
}

/** The news check; its note, or null when there is nothing to say. */
export async function checkNews(subject: string, force: boolean): Promise<string | null> {
  try {
    const answer = (await callChecked(TripwireAnswer, "research.tripwireCheck", { body: { subject, force } })).data;
    if (answer.ok === false) return force ? `The check could not run: ${refusalText(answer, "no reason was given")}` : null;
    if (answer.checked !== true || answer.frozen === true) return null;
    const found = answer.new_items ?? 0;
    if (found === 1) return "Found one new item.";
    if (found > 1) return `Found ${found} new items.`;
    return force ? "Nothing new was found." : null;
  } catch (reason) {
    return force ? `The check could not run: ${message(reason)}` : null;
  }
}
