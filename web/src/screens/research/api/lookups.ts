// The desk's one-off reads that are not kept under a shared key of their own
// elsewhere: the dossier's cards, the audit, the calculators and IPO search.
import { callChecked } from "../../../shell/bridge";
import { CalibrationAnswer, ChecklistAnswer } from "../audit/answers";
import { CatalogAnswer } from "../evidence/schemas";
import { CandidatesAnswer } from "../ipo/answers";
import { BriefSuggestAnswer, InputsAnswer, LevelsAnswer, OverviewAnswer, ValuationAnswer } from "./answers";

export const readLevels = async (symbol: string, exchange: string | null, days: number, signal?: AbortSignal) =>
  (await callChecked(LevelsAnswer, "market.levels", { query: { symbol, exchange, recent_days: String(days) }, signal })).data;

export const readHoldings = async (signal?: AbortSignal) => (await callChecked(OverviewAnswer, "portfolio.overview", { signal })).data;

export const readValuation = async (subject: string, signal?: AbortSignal) =>
  (await callChecked(ValuationAnswer, "research.valuation", { query: { subject }, signal })).data;

export const readBriefSuggestions = async (subject: string, signal?: AbortSignal) =>
  (await callChecked(BriefSuggestAnswer, "research.briefSuggest", { body: { subject }, signal })).data;

/** Pending evidence requests; with no subject this is the same read as the list's count. */
export const readRequests = async (subject: string | null, signal?: AbortSignal) =>
  (await callChecked(InputsAnswer, "research.inputs", { query: subject ? { subject } : null, signal })).data;

export const readCalibration = async (minSample: string, signal?: AbortSignal) =>
  (await callChecked(CalibrationAnswer, "research.calibration", { query: { min_sample: minSample }, signal })).data;

export const readChecklist = async (subject: string) => (await callChecked(ChecklistAnswer, "research.checklist", { query: { subject } })).data;

export const readCalculatorCatalog = async (signal?: AbortSignal) => (await callChecked(CatalogAnswer, "planning.catalog", { signal })).data;

export const discoverOfferings = async (query: string) => (await callChecked(CandidatesAnswer, "ipo.discover", { body: { query } })).data;
