// The research tab: the "Research type" switch, the offline notice, the
// dossier list in the side column and the open dossier; the IPO and system
// audit modes load as their own chunks.
import { useQueryClient } from "@tanstack/react-query";
import { Suspense, lazy, useEffect } from "react";
import { type ResearchMode, ui, useUi } from "../../shell/store";
import { DossierView } from "./DossierView";
import { openDossierShowingFailure } from "./api/opening";
import { OFFLINE_TEXT } from "./texts";
import "../../shared/parts.css";
import "./research.css";

const DossierList = lazy(() => import("./DossierList").then((m) => ({ default: m.DossierList })));
const IpoMode = lazy(() => import("./ipo/IpoMode"));
const SystemAudit = lazy(() => import("./audit/SystemAudit"));

const MODES: [ResearchMode, string][] = [
  ["stocks", "Stocks"],
  ["ipos", "IPOs"],
  ["system", "System audit"],
];

interface PendingResearch {
  screen?: unknown;
  symbol?: unknown;
  exchange?: unknown;
}

/** On a show of the desk, a pending navigation to research opens its symbol. */
function usePendingNavigation(shown: boolean) {
  const queryClient = useQueryClient();
  const pending = useUi((s) => s.pendingNavigation) as PendingResearch | null;
  useEffect(() => {
    if (!shown || !pending || pending.screen !== "research" || typeof pending.symbol !== "string") return;
    ui().consumePendingNavigation();
    const exchange = typeof pending.exchange === "string" ? pending.exchange : null;
    void openDossierShowingFailure(queryClient, { subject: pending.symbol, exchange });
  }, [shown, pending, queryClient]);
}

export function ResearchDesk({ shown }: { shown: boolean }) {
  const mode = useUi((s) => s.researchMode);
  const connected = useUi((s) => s.conn === "connected");
  const sideHidden = useUi((s) => s.hiddenSideColumns.includes("research"));
  const open = useUi((s) => s.researchOpenSubject);
  usePendingNavigation(shown);
  return (
    <div className="research">
      <div className="research__bar">
        <div className="segmented" role="group" aria-label="Research type">
          {MODES.map(([value, label]) => (
            <button key={value} type="button" aria-pressed={mode === value} onClick={() => ui().setResearchMode(value)}>
              {label}
            </button>
          ))}
        </div>
      </div>
      {!connected && (
        <p className="research-notice research__offline" role="status">
          {OFFLINE_TEXT}
        </p>
      )}
      {mode === "stocks" && (
        <div className="research__body">
          {!sideHidden && (
            <aside className="research__side" aria-label="dossier list">
              <Suspense fallback={<p className="muted">Loading research…</p>}>
                <DossierList shown={shown} />
              </Suspense>
            </aside>
          )}
          <div className="research__main">
            {open ? (
              <DossierView key={open} subject={open} shown={shown} />
            ) : (
              <div className="holder">
                <h2>Select a dossier</h2>
                <p className="muted">Open one from the list, or start New Research for a listed symbol.</p>
              </div>
            )}
          </div>
        </div>
      )}
      {mode === "ipos" && (
        <Suspense fallback={<p className="muted">Loading research…</p>}>
          <IpoMode shown={shown} />
        </Suspense>
      )}
      {mode === "system" && (
        <Suspense fallback={<p className="muted">Loading research…</p>}>
          <SystemAudit shown={shown} />
        </Suspense>
      )}
    </div>
  );
}
