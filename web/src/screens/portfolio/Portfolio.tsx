// The portfolio tab: section switch, price provenance band, per-currency
// totals, the windowed ledger with its density, the holding drawer and the
// activity list. Everything it shows comes from the core's book.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { ui, useUi } from "../../shell/store";
import { useWorkspace } from "../../shell/workspace";
import { readList, RESEARCH_KEYS } from "../research/api/reads";
import { RowMenu } from "../../shared/parts";
import { dossierMarks, rowKey, sectionOf } from "./model";
import { Activity } from "./Activity";
import { ChartSheet, type ChartSubject } from "./ChartSheet";
import { Drawer } from "./Drawer";
import { ImportDialog } from "./ImportDialog";
import { IndexTape } from "./IndexTape";
import { KiteButton } from "./KiteButton";
import { Ledger } from "./Ledger";
import { ProvenanceBand, Totals } from "./Summary";
import { Unclassified } from "./Unclassified";
import { indexSubject } from "./subjects";
import { useDossierShortcut } from "./useDossierShortcut";
import { PORTFOLIO_KEYS, useOverview } from "./api/reads";
import * as T from "./texts";
import "./portfolio.css";

type Tab = "equities" | "cash" | "activity";

export function PortfolioDesk({ shown }: { shown: boolean }) {
  const connected = useUi((s) => s.conn === "connected");
  const overview = useOverview(shown);
  const queryClient = useQueryClient();
  const [tab, setTab] = useWorkspace<Tab>("portfolio:tab", "equities");
  const [query, setQuery] = useWorkspace<string>("portfolio:query", "");
  const [selected, setSelected] = useWorkspace<string | null>("portfolio:selected", null);
  const [compact, setCompact] = useWorkspace<boolean>("portfolio:compact", true);
  const dossiers = useQuery({ queryKey: RESEARCH_KEYS.list, queryFn: ({ signal }) => readList(signal), enabled: shown && connected });
  const marks = useMemo(() => dossierMarks(dossiers.data?.dossiers ?? []), [dossiers.data]);
  const [importing, setImporting] = useState(false);
  const [kiteError, setKiteError] = useState<string | null>(null);
  const [indexChart, setIndexChart] = useState<ChartSubject | null>(null);
  const holdings = overview.data?.holdings ?? [];
  const equities = holdings.filter((h) => sectionOf(h) === "equities");
  const cash = holdings.filter((h) => sectionOf(h) === "cash");
  const unclassified = holdings.filter((h) => sectionOf(h) === "unclassified");
  const sectionRows = tab === "cash" ? cash : equities;
  const open = holdings.find((h) => rowKey(h) === selected) ?? null;

  useDossierShortcut(shown, open);

  const reason = overview.error instanceof Error ? overview.error.message : kiteError;
  let notice: string | null = null;
  if (reason) notice = overview.data ? T.savedPrices(reason) : reason;
  else if (!overview.data) notice = connected ? T.PREPARING_TEXT : T.WAITING_TEXT;

  return (
    <div className="portfolio">
      <div className="portfolio__bar">
        <div className="segmented" role="group" aria-label="Portfolio section">
          {(
            [
              ["equities", `Equities ${equities.length}`],
              ["cash", `Cash ${cash.length}`],
              ["activity", "Activity"],
            ] as [Tab, string][]
          ).map(([value, label]) => (
            <button key={value} type="button" aria-pressed={tab === value} onClick={() => setTab(value)}>
              {label}
            </button>
          ))}
        </div>
        {tab !== "activity" && (
          <input type="search" aria-label="Search holdings" placeholder="Search holdings" value={query} onChange={(e) => setQuery(e.target.value)} />
        )}
        <KiteButton shown={shown} onError={setKiteError} />
        <button type="button" disabled={!connected} onClick={() => setImporting(true)}>
          Import holdings…
        </button>
        <RowMenu label="Options" items={[{ label: compact ? "Comfortable rows" : "Compact rows", run: () => setCompact(!compact) }]} />
      </div>
      {notice && (
        <p className="portfolio__notice" role="status">
          {notice}
          {reason && !overview.data && (
            <button type="button" onClick={() => void queryClient.refetchQueries({ queryKey: PORTFOLIO_KEYS.overview })}>
              Retry
            </button>
          )}
        </p>
      )}
      {tab === "activity" ? (
        <Activity shown={shown} />
      ) : overview.data && holdings.length === 0 ? (
        <div className="holder">
          <h2>{T.NO_HOLDINGS_TITLE}</h2>
          <p className="muted">{T.NO_HOLDINGS_TEXT}</p>
          <button
            type="button"
            onClick={() => {
              ui().setSettingsPane("connections");
              ui().show("settings");
            }}
          >
            {T.CONNECT_BROKER_TEXT}
          </button>
        </div>
      ) : overview.data ? (
        <div className="portfolio__body">
          <div className="portfolio__main">
            <IndexTape
              indices={overview.data.indices ?? []}
              onChart={(q) => setIndexChart(indexSubject(q))}
            />
            <ProvenanceBand rows={sectionRows} />
            <Totals rows={sectionRows} label={tab === "cash" ? "balances" : "holdings"} />
            {sectionRows.length === 0 ? (
              <p className="holder muted">{tab === "cash" ? T.NO_CASH_TEXT : T.NO_EQUITY_TEXT}</p>
            ) : (
              <Ledger key={tab} rows={sectionRows} section={tab} query={query} marks={marks} compact={compact} onClearSearch={() => setQuery("")} />
            )}
            {tab === "equities" && unclassified.length > 0 && <Unclassified rows={unclassified} />}
          </div>
          {open && <Drawer holding={open} mark={marks.get(open.symbol.toUpperCase())} onClose={() => setSelected(null)} />}
        </div>
      ) : null}
      {indexChart && <ChartSheet subject={indexChart} onClose={() => setIndexChart(null)} />}
      {importing && <ImportDialog onClose={() => setImporting(false)} />}
      <p className="portfolio__footnote muted">{T.FOOTNOTE_TEXT}</p>
      <p className="muted">{T.READ_ONLY_TEXT}</p>
    </div>
  );
}
