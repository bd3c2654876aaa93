// Research: the mode, the subject or offering open in it, and the one run
// allowed at a time, with the ticket that tells a stale run's answers apart.
import { selectSurface } from "./navigation";
import type { GetUi, SetUi } from "./slice";

export type ResearchMode = "stocks" | "ipos" | "system";

export interface ActiveRun {
  id: number;
  kind: "stock" | "ipo";
  subject: string;
  turns: number;
}

export interface ResearchFields {
  runWaiting: boolean;
  activeRun: ActiveRun | null;
  runTicket: number;
  researchOpenSubject: string | null;
  ipoOpenOfferingID: string | null;
  researchMode: ResearchMode;
}
export interface ResearchActions {
  setRunWaiting(on: boolean): void;
  setResearchMode(mode: ResearchMode): void;
  openResearchSubject(subject: string | null): void;
  openIPO(id: string | null): void;
  openResearchInRail(subject: string): void;
  researchBack(): void;
  claimRun(kind: "stock" | "ipo", subject: string): number | null;
  noteRunTurn(id: number, turns: number): void;
  releaseRun(id: number): void;
  retireRun(): void;
  takeRunTicket(): number;
}

export const RESEARCH_INITIAL: ResearchFields = {
  runWaiting: false,
  activeRun: null,
  runTicket: 0,
  researchOpenSubject: null,
  ipoOpenOfferingID: null,
  researchMode: "stocks",
};

export const researchSlice = (set: SetUi, get: GetUi): ResearchActions => ({
  setRunWaiting: (runWaiting) => set({ runWaiting }),
  setResearchMode: (researchMode) => set({ researchMode }),
  openResearchSubject: (researchOpenSubject) => set({ researchOpenSubject }),
  openIPO: (ipoOpenOfferingID) => set({ ipoOpenOfferingID }),
  openResearchInRail: (subject) => set({ ...selectSurface("research"), researchMode: "stocks", researchOpenSubject: subject }),
  researchBack: () => {
    const s = get();
    if (s.selection !== "research") return;
    set(s.researchMode === "stocks" ? { researchOpenSubject: null } : { ipoOpenOfferingID: null });
  },
  claimRun: (kind, subject) => {
    const s = get();
    if (s.activeRun) return null;
    const id = s.runTicket + 1;
    set({ runTicket: id, activeRun: { id, kind, subject, turns: 0 } });
    return id;
  },
  noteRunTurn: (id, turns) => {
    const run = get().activeRun;
    if (run && run.id === id) set({ activeRun: { ...run, turns } });
  },
  releaseRun: (id) => {
    if (get().activeRun?.id === id) set({ activeRun: null });
  },
  retireRun: () => set((s) => ({ activeRun: null, runTicket: s.runTicket + 1 })),
  takeRunTicket: () => {
    const id = get().runTicket + 1;
    set({ runTicket: id });
    return id;
  },
});

export const researchSignedOut = (s: ResearchFields): Partial<ResearchFields> => ({
  researchOpenSubject: null,
  ipoOpenOfferingID: null,
  activeRun: null,
  runTicket: s.runTicket + 1,
  runWaiting: false,
});
