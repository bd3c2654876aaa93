// Voice's ports bound to the app: the store, the read cache, the bridge and
// the host. Only the voice chunk imports this; the rules live in the pure
// modules beside it.
import type { QueryClient } from "@tanstack/react-query";
import { rowKey, sectionOf } from "../screens/portfolio/api/holdings";
import { PORTFOLIO_KEYS, readOverview } from "../screens/portfolio/api/reads";
import type { Holding, Overview } from "../screens/portfolio/api/schemas";
import { type SubjectRead, refusalText } from "../screens/research/api/answers";
import { readRequests } from "../screens/research/api/lookups";
import { openDossier } from "../screens/research/api/opening";
import { RESEARCH_KEYS, readSubject } from "../screens/research/api/reads";
import { KEYS } from "../screens/settings/api/reads";
import { clearChatThroughView } from "../shell/chatClear";
import { nextRequestId } from "../shell/requestIds";
import { ui } from "../shell/store";
import { useAppVersion } from "../shell/version";
import { recheckProviders, refreshResearch, restartResearch, voiceCall, voiceInvoke } from "./api/calls";
import type { Applied, ApplyDeps, HoldingRow } from "./apply";
import { applyAction } from "./apply";
import { buildSnapshot, kiteCapability, researchIdentity, type VoiceSnapshot } from "./context";
import type { EngineDeps } from "./engine";

export const ACCOUNT_CHANGED_TEXT = "The account changed. No action was applied.";
export const SCREEN_MOVED_TEXT = "The screen changed while checking voice context. Ask again.";
const CHOOSE_LISTING_TEXT = "Choose the holding's listing in Portfolio first.";
const FIELD_NOT_REQUESTED_TEXT = "That evidence field is not requested by this dossier.";
const INPUT_SCREEN_CHANGED_TEXT = "The screen changed before the evidence form could be shown.";
const REQUESTS_UNREADABLE_TEXT = "Evidence requests could not be read.";
const STAGE_MISSING_TEXT = "That stage is not in this dossier.";
const RESULT_MISSING_TEXT = "That research result is not loaded. Open its dossier in Research.";

function cachedHoldings(queryClient: QueryClient): Holding[] | null {
  const overview = queryClient.getQueryData<Overview>(PORTFOLIO_KEYS.overview);
  return overview?.holdings ?? null;
}

const toRow = (h: Holding): HoldingRow => ({
  symbol: h.symbol,
  name: h.name ?? "",
  exchange: h.exchange ?? "",
  cash: sectionOf(h) === "cash",
  key: rowKey(h),
});

/** The symbols and names the local recogniser is told about. */
export const holdingHints = (queryClient: QueryClient) =>
  (cachedHoldings(queryClient) ?? []).map((h) => ({ symbol: h.symbol, name: h.name ?? null }));

function selectedHoldingKey(): string | null {
  const value = ui().workspace["portfolio:selected"];
  return typeof value === "string" ? value : null;
}

/** What the screens show now, as far as a snapshot cares. */
function screenKey(): string {
  const s = ui();
  return JSON.stringify([s.selection, s.researchOpenSubject, s.ipoOpenOfferingID, selectedHoldingKey(), s.activeRun?.id ?? null]);
}

function focusedEntity(queryClient: QueryClient): { entity: string; exchange: string } {
  const s = ui();
  if (s.selection === "portfolio") {
    const key = selectedHoldingKey();
    const row = (cachedHoldings(queryClient) ?? []).find((h) => rowKey(h) === key);
    if (row) return { entity: row.symbol, exchange: row.exchange ?? "" };
  }
  if (s.selection === "research") {
    if (s.researchMode === "stocks" && s.researchOpenSubject) return { entity: s.researchOpenSubject, exchange: "" };
    if (s.ipoOpenOfferingID) return { entity: s.ipoOpenOfferingID, exchange: "" };
  }
  return { entity: s.focusSymbol ?? "", exchange: "" };
}

function pendingFromCache(queryClient: QueryClient): string[] {
  const ids: string[] = [];
  for (const [, data] of queryClient.getQueriesData<SubjectRead>({ queryKey: ["research", "subject"] })) {
    for (const input of data?.pending_inputs ?? []) {
      const id = input.input_id ?? input.id;
      if (id !== null && id !== undefined) ids.push(String(id));
    }
  }
  return ids;
}

export interface VoiceEnvironment {
  queryClient: QueryClient;
  localSpeech(): boolean;
  readAloud(): boolean;
  llmKey(): boolean | null;
}

/** The snapshot of the screen now; `fresh` re-reads the open dossier first. */
export async function snapshotNow(env: VoiceEnvironment, fresh: boolean): Promise<VoiceSnapshot> {
  const generation = ui().sessionGeneration;
  const before = screenKey();
  const subject = ui().selection === "research" && ui().researchMode === "stocks" ? ui().researchOpenSubject : null;
  if (fresh && subject) {
    await env.queryClient.fetchQuery({ queryKey: RESEARCH_KEYS.subject(subject), queryFn: () => readSubject(subject), staleTime: 0 });
  }
  if (ui().sessionGeneration !== generation) throw new Error(ACCOUNT_CHANGED_TEXT);
  if (screenKey() !== before) throw new Error(SCREEN_MOVED_TEXT);
  const s = ui();
  const dossier = subject ? env.queryClient.getQueryData<SubjectRead>(RESEARCH_KEYS.subject(subject))?.dossier : null;
  const focus = focusedEntity(env.queryClient);
  const llm = env.llmKey();
  return buildSnapshot({
    activeJobs: s.activeRun ? [s.activeRun.subject] : [],
    currentSurface: s.selection,
    focusedEntity: focus.entity,
    focusedExchange: focus.exchange,
    pendingInputs: pendingFromCache(env.queryClient),
    researchIdentity: dossier
      ? researchIdentity({ id: dossier.id, revision: dossier.revision, updatedTs: dossier.updated_ts, stage: dossier.stage })
      : "",
    generatedAt: new Date(),
    appVersion: useAppVersion.getState().version,
    researchState: {
      subject: s.activeRun?.subject ?? dossier?.subject ?? "",
      stage: dossier?.stage ?? "",
      status: s.activeRun ? "running" : (dossier?.status ?? ""),
    },
    llm: llm === null ? "unknown" : llm ? "ready" : "missing",
    kite: kiteCapability(env.queryClient.getQueryData(KEYS.kite)),
  });
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export function applyDeps(env: VoiceEnvironment): ApplyDeps {
  const { queryClient } = env;
  const set = (key: string, value: unknown) => ui().setWorkspace(key, value);
  const openSubject = async (subject: string): Promise<Applied> => {
    const rows = (cachedHoldings(queryClient) ?? []).filter((h) => h.symbol.toUpperCase() === subject.toUpperCase());
    const exchanges = new Set(rows.map((h) => h.exchange ?? ""));
    const selected = rows.find((h) => rowKey(h) === selectedHoldingKey());
    if (exchanges.size > 1 && !selected) return { ok: false, text: CHOOSE_LISTING_TEXT };
    const outcome = await openDossier(queryClient, { subject, exchange: selected?.exchange ?? rows[0]?.exchange ?? null });
    if (!outcome.ok) return outcome;
    return { ok: true, text: `Opened ${outcome.subject}.${outcome.warning ? ` ${outcome.warning}` : ""}` };
  };
  return {
    ready: () => ui().conn === "connected" && ui().phase === "shell",
    holdings: async () => {
      const cached = cachedHoldings(queryClient);
      if (cached) return cached.map(toRow);
      try {
        const overview = await queryClient.fetchQuery({ queryKey: PORTFOLIO_KEYS.overview, queryFn: readOverview });
        return overview.holdings ? overview.holdings.map(toRow) : null;
      } catch {
        return null;
      }
    },
    selectedHoldingKey,
    openHolding: (row) => {
      set("portfolio:query", "");
      set("portfolio:tab", row.cash ? "cash" : "equities");
      set("portfolio:selected", row.key);
      ui().setFocusSymbol(row.symbol);
      if (ui().hiddenSideColumns.includes("portfolio")) ui().toggleSideColumn("portfolio");
      ui().select("portfolio");
    },
    navigate: (target) => ui().select(target),
    openSettings: (pane) => {
      ui().select("settings");
      ui().setSettingsPane(pane);
    },
    applyFilter: (target, value) => {
      if (target === "portfolio") {
        set("portfolio:query", value);
        ui().select("portfolio");
      } else {
        set("research:listQuery", value);
        ui().openResearchSubject(null);
        ui().setResearchMode("stocks");
        ui().select("research");
      }
    },
    activeRunSubject: () => ui().activeRun?.subject ?? null,
    restartResearch,
    refreshResearch: () => refreshResearch(queryClient),
    recheckProviders: () => recheckProviders(queryClient),
    refreshPortfolio: async () => {
      await queryClient.fetchQuery({ queryKey: PORTFOLIO_KEYS.overview, queryFn: readOverview, staleTime: 0 });
    },
    openDossier: openSubject,
    openBrief: async (subject, lens) => {
      const opened = await openSubject(subject);
      if (!opened.ok) return opened;
      if (lens) set(`dossier:${subject}:requestedLens`, lens);
      set(`dossier:${subject}:briefOpen`, true);
      return {
        ok: true,
        text: `Opened the decision brief${lens ? " with the requested lens for review" : ""}. Review it before starting research.`,
      };
    },
    openInputs: async (subject, field) => {
      const opened = await openSubject(subject);
      if (!opened.ok) return opened;
      // The subject's own requests, read now under the key the sheet reads
      // them by; a request names the value it asks for in `field`.
      const requests = await queryClient.fetchQuery({
        queryKey: [...RESEARCH_KEYS.inputs, subject],
        queryFn: ({ signal }) => readRequests(subject, signal),
        staleTime: 0,
      });
      if (requests.ok === false) return { ok: false, text: refusalText(requests, REQUESTS_UNREADABLE_TEXT) };
      if (field && !(requests.inputs ?? []).some((r) => r.field === field)) return { ok: false, text: FIELD_NOT_REQUESTED_TEXT };
      if (ui().researchOpenSubject !== subject) return { ok: false, text: INPUT_SCREEN_CHANGED_TEXT };
      set(`dossier:${subject}:inputField`, field);
      set(`dossier:${subject}:sheet`, "inputs");
      return { ok: true, text: `Opened the evidence form${field ? ` for ${field}` : ""}.` };
    },
    openStage: async (subject, stage) => {
      const opened = await openSubject(subject);
      if (!opened.ok) return opened;
      const read = queryClient.getQueryData<SubjectRead>(RESEARCH_KEYS.subject(subject));
      const stages = (read?.stages ?? []).map((r) => r.stage_key ?? r.key ?? "");
      if (!stages.includes(stage)) return { ok: false, text: STAGE_MISSING_TEXT };
      set(`dossier:${subject}:stage`, stage);
      return { ok: true, text: "Opened the stage. Review it before redoing it." };
    },
    openExport: async (subject) => {
      const opened = await openSubject(subject);
      if (!opened.ok) return opened;
      set(`dossier:${subject}:sheet`, "export");
      return { ok: true, text: "Opened the report export form. Review delivery and choose Save." };
    },
    openResult: async (jobId) => {
      for (const [, data] of queryClient.getQueriesData<SubjectRead>({
        queryKey: ["research", "subject"],
      })) {
        const subject = data?.dossier?.subject;
        if (subject && (data?.agent_runs ?? []).some((r) => String(r.job_id ?? "") === jobId)) {
          const opened = await openSubject(subject);
          return opened.ok ? { ok: true, text: `Opened research results for ${subject}.` } : opened;
        }
      }
      return { ok: false, text: RESULT_MISSING_TEXT };
    },
    showChat: () => ui().select("chat"),
    nextFrame,
    clearChat: clearChatThroughView,
  };
}

/** The engine's ports for the running app. */
export function engineDeps(env: VoiceEnvironment): EngineDeps {
  const apply = applyDeps(env);
  return {
    call: voiceCall,
    invoke: voiceInvoke,
    snapshot: (fresh) => snapshotNow(env, fresh),
    apply: async (action) => {
      const generation = ui().sessionGeneration;
      const result = await applyAction(action, apply);
      if (ui().sessionGeneration !== generation || ui().conn !== "connected") return { ok: false, text: "The voice session ended." };
      return result;
    },
    connected: () => ui().conn === "connected",
    localSpeech: env.localSpeech,
    readAloud: env.readAloud,
    locale: () => document.documentElement.lang || "en-IN",
    newTurnId: () => crypto.randomUUID(),
    newRequestId: nextRequestId,
    now: () => new Date(),
  };
}
