// The desk's writes. Each is a mutation that names, once, the reads it makes
// stale; a refused write (ok false) changes nothing, so it marks nothing stale.
import { type QueryClient, useMutation, useQueryClient } from "@tanstack/react-query";
import { callChecked } from "../../../shell/bridge";
import { type Outcome, checkNews, settle } from "../actions";
import { ComputeAnswer, InputSubmitAnswer, MacroAnswer, StatementsAnswer } from "../evidence/schemas";
import { isLoose, readText } from "../ipo/readers";
import { IPO_KEYS } from "../ipo/reads";
import { IpoActionAnswer, IpoOpenAnswer } from "../ipo/answers";
import { ActionAnswer, ReportAnswer } from "./answers";
import { sendForm } from "./forms";
import { RESEARCH_KEYS, readSubject } from "./reads";

/** Files (or skips) the decision brief; a filed brief changes the dossier and its row in the list. */
export function useFileBrief(subject: string) {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (body: Record<string, unknown>) => (await callChecked(ActionAnswer, "research.briefSet", { body })).data,
    onSuccess: (answer) => {
      if (answer.ok === false) return;
      void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.subject(subject) });
      void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.list });
    },
  });
}

/** Builds the report (and delivers it when asked); nothing cached depends on it. */
export const useExportReport = (subject: string) =>
  useMutation({
    mutationFn: async (deliver: boolean) => (await callChecked(ReportAnswer, "research.report", { body: { subject, deliver } })).data,
  });

/** The news check; when it ran, the dossier is read again. */
export function useNewsCheck(subject: string) {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (force: boolean) => checkNews(subject, force),
    onSuccess: () => void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.subject(subject) }),
  });
}

/**
 * An action on an open dossier (restart, re-run, audit, re-read) inside the
 * settling step, which reads the dossier afresh and marks the list and the
 * pending inputs stale whether the action worked or not.
 */
export function useDossierAction(subject: string, settling: (on: boolean) => void) {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (action: () => Promise<Outcome>) => settle(queryClient, subject, settling, action),
  });
}

/** Answers one evidence request; an accepted answer changes the pending requests. */
export function useSubmitInput() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (body: Record<string, unknown>) => sendForm(InputSubmitAnswer, "research.inputSubmit", body),
    onSuccess: (answer) => {
      if (!answer.refused) void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.inputs });
    },
  });
}

/** Stores a macro sheet for a dossier; nothing cached shows it until the dossier is read again. */
export const useSaveMacroSheet = () =>
  useMutation({ mutationFn: (body: Record<string, unknown>) => sendForm(MacroAnswer, "research.macroSheet", body) });

/** Previews (dry run) or writes a company's statements. */
export const useSendStatements = () =>
  useMutation({ mutationFn: (body: Record<string, unknown>) => sendForm(StatementsAnswer, "fundamentals.statements", body) });

/** Runs one planning calculator; it stores nothing. */
export const useCompute = () =>
  useMutation({ mutationFn: (body: Record<string, unknown>) => sendForm(ComputeAnswer, "planning.compute", body) });

/** Opens an offering's workspace; the id is null when none was opened. An opened one joins the saved list. */
export function useOpenOffering() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (body: Record<string, unknown>) => {
      const data = (await callChecked(IpoOpenAnswer, "ipo.open", { body })).data;
      const id = data.offering_id ?? (isLoose(data.offering) ? readText(data.offering, ["id", "offering_id"]) : null);
      return { data, id: data.ok === false || id === null || id === undefined || id === "" ? null : String(id) };
    },
    onSuccess: ({ id }) => {
      if (id !== null) void queryClient.invalidateQueries({ queryKey: IPO_KEYS.list });
    },
  });
}

/** Refreshes or restarts an offering's analysis; the page reads its state again itself. */
export const useOfferingAction = (offeringId: string) =>
  useMutation({
    mutationFn: async (kind: "refresh" | "restart") =>
      (await callChecked(IpoActionAnswer, kind === "refresh" ? "ipo.refresh" : "ipo.restart", { body: { offering_id: offeringId } })).data,
  });

/** What a stock run needs from the read cache: the dossier read afresh, and the reads a turn makes stale. */
export function stockRunCache(queryClient: QueryClient, subject: string) {
  const reread = () =>
    queryClient.fetchQuery({ queryKey: RESEARCH_KEYS.subject(subject), queryFn: ({ signal }) => readSubject(subject, signal), staleTime: 0 });
  return {
    reread,
    afterTurn: () => {
      void reread().catch(() => {});
      void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.list });
    },
    inputsStale: () => void queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.inputs }),
  };
}
