// The portfolio tab: section switch, price provenance band, per-currency
// totals, the windowed ledger with its density, the holding drawer and the
// activity list. Everything it shows comes from the core's book.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { shortcut } from "../../shell/platform";
import { ui, useUi } from "../../shell/store";
import { useWorkspace } from "../../shell/workspace";
import { WindowedList } from "../../shared/kit/WindowedList";
import { indian, istDateTime, signedPercent, toSeconds } from "../../shared/kit/format";
import { readList, RESEARCH_KEYS } from "../research/api/reads";
import { RowMenu } from "../../shared/parts";
import { segmentPaths, segments } from "./chart";
import {
  COLUMNS,
  type ColumnId,
  currencyTotals,
  DEFAULT_SORT,
  type Density,
  densityFor,
  type DossierMark,
  dossierMarks,
  heroMove,
  filterHoldings,
  groupActivity,
  isLive,
  type LedgerSort,
  mergeOlder,
  previousClose,
  NO_CONVERSION_TEXT,
  provenance,
  rowKey,
  sectionOf,
  sortHoldings,
  toggleSort,
  tradeLine,
  trendLabel,
  trendMove,
} from "./model";
import { ChartSheet, type ChartSubject } from "./ChartSheet";
import { ImportDialog } from "./ImportDialog";
import { IndexTape } from "./IndexTape";
import { KiteButton } from "./KiteButton";
import { PORTFOLIO_KEYS, readActivity, syncActivity, useOverview } from "./api/reads";
import { useInFlight } from "../../shell/inFlight";
import type { Holding, IndexQuote, Transaction } from "./api/schemas";
import * as T from "./texts";
import "./portfolio.css";

type Tab = "equities" | "cash" | "activity";

const num = (v: number | null | undefined, digits = 2) => (typeof v === "number" && Number.isFinite(v) ? indian(v, digits) : "—");
const pct = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? signedPercent(v, 2) : "—");

function Sparkline({ values, label }: { values: readonly number[]; label: string }) {
  const points = values.map((close, i) => ({ t: i + 1, close }));
  const [d] = segmentPaths(segments(points, false), 96, 24);
  if (!d) return <span className="muted">—</span>;
  return (
    <svg className="spark" viewBox="0 0 96 24" width="96" height="24" role="img" aria-label={label}>
      <path d={d} fill="none" stroke="currentColor" strokeWidth="1.5" />
    </svg>
  );
}

/** The ledger's width, observed, against the thresholds × zoom. */
function useDensity(): [React.RefObject<HTMLDivElement | null>, Density] {
  const ref = useRef<HTMLDivElement>(null);
  const zoom = useUi((s) => s.zoom);
  const [width, setWidth] = useState(1200);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    setWidth(el.clientWidth);
    return () => observer.disconnect();
  }, []);
  return [ref, densityFor(width, zoom)];
}

function visibleColumns(density: Density): ColumnId[] {
  switch (density) {
    case "wide":
      return ["holding", "qty", "price", "trend", "market_value", "gain", "day", "share", "as_of"];
    case "medium":
      return ["holding", "price", "trend", "market_value", "gain", "day"];
    case "compact":
      return ["holding", "price", "trend", "market_value"];
    default:
      return ["holding", "price", "market_value"];
  }
}

function headerLabel(id: ColumnId, density: Density, trend: string): string {
  switch (id) {
    case "holding":
      return "HOLDING";
    case "qty":
      return "QTY × AVG COST";
    case "price":
      return density === "medium" || density === "wide" ? "PRICE" : "PRICE / DAY";
    case "trend":
      return trend;
    case "market_value":
      return density === "medium" || density === "wide" ? "VALUE" : "VALUE / GAIN";
    case "gain":
      return "GAIN / LOSS";
    case "day":
      return "DAY";
    default:
      return (COLUMNS.find((c) => c.id === id)?.label ?? id).toUpperCase();
  }
}

function cell(h: Holding, id: ColumnId, density: Density, mark: DossierMark | undefined): React.ReactNode {
  switch (id) {
    case "holding":
      return (
        <>
          <strong>{h.symbol}</strong>
          {density !== "tight" && density !== "compact" && h.exchange ? <span className="muted"> {h.exchange}</span> : null}
          {mark && <span className="portfolio__mark"> {mark.state}</span>}
        </>
      );
    case "qty":
      return `${num(h.qty, 4)} × ${num(h.avg_cost)}`;
    case "price":
      return density === "medium" || density === "wide" ? num(h.price) : `${num(h.price)} / ${pct(h.day_change_pct)}`;
    case "trend": {
      const move = trendMove(h);
      return (
        <>
          <Sparkline values={h.sparkline ?? []} label={`${h.symbol} trend`} /> {pct(move)}
        </>
      );
    }
    case "market_value":
      return density === "medium" || density === "wide" ? num(h.market_value) : `${num(h.market_value)} / ${num(h.gain)}`;
    case "gain":
      return `${num(h.gain)} (${pct(h.gain_pct)})`;
    case "day":
      return pct(h.day_change_pct);
    case "share":
      return typeof h.allocation_pct === "number" ? `${indian(h.allocation_pct, 1, 1)}%` : "—";
    case "as_of":
      return istDateTime(toSeconds(h.price_as_of));
    default:
      return null;
  }
}

function ProvenanceBand({ rows }: { rows: Holding[] }) {
  const p = provenance(rows, Date.now());
  return (
    <div className="portfolio__band" role="status" aria-label="Price provenance">
      <strong>{p.state}</strong>
      <span>
        {p.priced} of {p.total} priced
      </span>
      <span>{p.live} live</span>
      {p.sources.length > 0 && <span>{p.sources.join(", ")}</span>}
      {p.oldest !== null && <span>oldest price {istDateTime(p.oldest)}</span>}
    </div>
  );
}

function Totals({ rows, label }: { rows: Holding[]; label: string }) {
  const totals = currencyTotals(rows, label);
  if (totals.length === 0) return null;
  return (
    <section className="portfolio__totals" aria-label="Totals">
      {totals.map((t) => (
        <div key={t.currency} className="portfolio__total">
          <h3>{t.currency}</h3>
          <p>Market value {num(t.marketValue)}</p>
          {t.invested !== null && <p>Invested {num(t.invested)}</p>}
          {t.gain !== null && (
            <p>
              Gain {num(t.gain)} {t.gainPct !== null ? `(${pct(t.gainPct)})` : ""}
            </p>
          )}
          {t.dayMove !== null && (
            <p>
              Day move {num(t.dayMove)} ({pct(t.dayPct)}) · {t.dayCovered} of {t.count} holdings
            </p>
          )}
          {t.notes.map((n) => (
            <p key={n} className="muted">
              {n}
            </p>
          ))}
        </div>
      ))}
      <p className="muted">{NO_CONVERSION_TEXT}</p>
    </section>
  );
}

function chartSubjectOf(h: Holding): ChartSubject {
  return {
    symbol: h.chart_ticker || h.symbol,
    exchange: h.exchange,
    venue: h.venue,
    currency: h.chart_currency || h.price_currency || h.currency,
    kind: "EQUITY",
    live: { price: h.price, currency: (h.price_currency || h.currency || "").toUpperCase(), live: isLive(h), asOf: h.price_as_of },
    hero: { price: h.price ?? null, dayPct: h.day_change_pct ?? null, move: heroMove(h.price, h.day_change_pct, false), live: isLive(h), asOf: toSeconds(h.price_as_of) },
  };
}

/** An index's chart subject: its level and its move in points against the previous close. */
function indexSubject(q: IndexQuote): ChartSubject {
  const level = q.price ?? q.value ?? null;
  const derived = typeof level === "number" && typeof q.prev_close === "number" && q.prev_close > 0 ? (level / q.prev_close - 1) * 100 : null;
  const dayPct = q.day_change_pct ?? q.change_pct ?? derived;
  return {
    symbol: q.label ?? q.id ?? "",
    currency: q.currency,
    kind: "INDEX",
    hero: { price: level, dayPct, move: heroMove(level, dayPct, true, q.prev_close), live: false, asOf: toSeconds(q.as_of ?? q.ts) },
  };
}

function Drawer({ holding, mark, onClose }: { holding: Holding; mark: DossierMark | undefined; onClose(): void }) {
  const [charting, setCharting] = useState(false);
  const series = holding.sparkline ?? [];
  const tape = holding.spark_span === "tape";
  const hasBasis = holding.has_cost_basis === true;
  const openDossier = () => openDossierFor(holding);
  return (
    <aside className="portfolio__drawer" aria-label="Holding">
      <header>
        <h3>
          {holding.symbol} {holding.name ? <span className="muted">{holding.name}</span> : null}
        </h3>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </header>
      {mark && <p className="portfolio__mark">Dossier · {mark.state}</p>}
      <Sparkline values={series} label={`${holding.symbol} sparkline`} />
      {series.length > 0 && (
        <p className="muted">
          HIGH {num(Math.max(...series))} · LOW {num(Math.min(...series))} · {tape ? "PREV CLOSE" : "WINDOW OPEN"}{" "}
          {num(tape ? previousClose(holding) : series[0])}
        </p>
      )}
      <dl>
        <dt>Quantity</dt>
        <dd>{num(holding.qty, 4)}</dd>
        <dt>Average cost</dt>
        <dd>{hasBasis ? num(holding.avg_cost) : T.NO_BASIS_TEXT}</dd>
        <dt>Invested</dt>
        <dd>{hasBasis ? num(holding.cost) : T.NO_BASIS_TEXT}</dd>
        <dt>Market value</dt>
        <dd>{num(holding.market_value)}</dd>
        <dt>Unrealised P&amp;L</dt>
        <dd>{hasBasis ? `${num(holding.gain)} (${pct(holding.gain_pct)})` : T.NEEDS_BASIS_TEXT}</dd>
        <dt>Today's move</dt>
        <dd>{pct(holding.day_change_pct)}</dd>
        <dt>Price source</dt>
        <dd>
          {holding.price_source ?? "—"} {istDateTime(toSeconds(holding.price_as_of))}
        </dd>
        {holding.price_error ? (
          <>
            <dt>Price error</dt>
            <dd>{holding.price_error}</dd>
          </>
        ) : null}
      </dl>
      <button type="button" onClick={openDossier}>
        Open the research dossier for {holding.symbol} ({shortcut("Enter")})
      </button>
      {holding.chart_available !== false && (
        <button type="button" onClick={() => setCharting(true)}>
          Chart
        </button>
      )}
      {charting && <ChartSheet subject={chartSubjectOf(holding)} onClose={() => setCharting(false)} />}
      <button type="button" onClick={() => ui().askAbout(holding.symbol)}>
        Prefill Chat with a research question about {holding.symbol}
      </button>
    </aside>
  );
}

function openDossierFor(h: Holding) {
  ui().setPendingNavigation({ screen: "research", symbol: h.symbol, exchange: h.exchange ?? null });
  ui().select("research");
}

function Ledger({
  rows,
  section,
  query,
  marks,
  compact,
  onClearSearch,
}: {
  rows: Holding[];
  section: "equities" | "cash";
  query: string;
  marks: ReadonlyMap<string, DossierMark>;
  compact: boolean;
  onClearSearch(): void;
}) {
  const [sort, setSort] = useWorkspace<LedgerSort>("portfolio:sort", DEFAULT_SORT);
  const [selected, setSelected] = useWorkspace<string | null>("portfolio:selected", null);
  const [ref, density] = useDensity();
  const columns = visibleColumns(density);
  const noun = section === "cash" ? "balances" : "holdings";
  const shown = useMemo(() => sortHoldings(filterHoldings(rows, query), sort), [rows, query, sort]);
  const trend = trendLabel(rows);
  const priced = rows.filter((h) => Number.isFinite(h.price ?? Number.NaN) || Number.isFinite(h.market_value ?? Number.NaN)).length;
  const choose = (h: Holding) => {
    setSelected(rowKey(h));
    ui().setFocusSymbol(h.symbol);
    const mark = marks.get(h.symbol.toUpperCase());
    if (mark) ui().setWorkspace("research:selected", mark.subject);
  };
  const sortLabel = (id: ColumnId) => (sort.id === id ? (sort.order === "forward" ? "ascending" : "descending") : "none");
  return (
    <div
      ref={ref}
      className={`portfolio__ledger portfolio__ledger--${density}${compact ? "" : " portfolio__ledger--comfortable"}`}
      data-density={density}
    >
      <div className="portfolio__row portfolio__head" role="row">
        {columns.map((id) => (
          <button
            key={id}
            type="button"
            role="columnheader"
            aria-sort={sortLabel(id)}
            onClick={() => setSort((s) => toggleSort(s, id))}
          >
            {headerLabel(id, density, trend)}
          </button>
        ))}
      </div>
      {query.trim() && shown.length === 0 ? (
        <div className="holder">
          <p>
            No {noun} match “{query.trim()}”
          </p>
          <button type="button" onClick={onClearSearch}>
            Clear search
          </button>
        </div>
      ) : (
        <WindowedList
          items={shown}
          keyOf={rowKey}
          estimate={compact ? 36 : 48}
          label={section === "cash" ? "Cash balances" : "Equity holdings"}
          className="portfolio__rows"
          renderItem={(h) => (
            <button
              type="button"
              className="portfolio__row"
              data-row={rowKey(h)}
              aria-pressed={selected === rowKey(h)}
              onClick={() => choose(h)}
            >
              {columns.map((id) => (
                <span key={id}>{cell(h, id, density, marks.get(h.symbol.toUpperCase()))}</span>
              ))}
            </button>
          )}
        />
      )}
      <footer className="portfolio__footer muted">
        <span>
          {query.trim()
            ? `${shown.length} of ${rows.length} ${noun} match “${query.trim()}”`
            : `${rows.length} ${noun} · ${priced} priced`}
        </span>
        <span>{selected ? `${shortcut("Enter")} opens the dossier for the open row.` : T.SELECT_ROW_TEXT}</span>
      </footer>
    </div>
  );
}

function Activity({ shown }: { shown: boolean }) {
  const connected = useUi((s) => s.conn === "connected");
  const queryClient = useQueryClient();
  const [rows, setRows] = useState<Transaction[] | null>(null);
  const [more, setMore] = useState(false);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [syncing, syncOnce] = useInFlight();
  const [warnings, setWarnings] = useState("");
  const first = async () => {
    setBusy(true);
    try {
      const page = await readActivity(0);
      setRows(page);
      setMore(page.length >= 100);
      setFailed(false);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  const older = async () => {
    if (!rows) return;
    setBusy(true);
    try {
      const page = await readActivity(rows.length);
      setRows((held) => mergeOlder(held ?? [], page));
      setMore(page.length >= 100);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  const sync = () =>
    syncOnce(async () => {
      setWarnings(await syncActivity(queryClient));
      await first();
    });
  useEffect(() => {
    if (shown && connected && rows === null) void first();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, connected]);
  const head = (
    <div className="portfolio__activity-head">
      <button type="button" disabled={!connected || syncing} onClick={() => void sync()}>
        Sync
      </button>
      {warnings && (
        <p className="muted" role="status">
          {warnings}
        </p>
      )}
    </div>
  );
  if (failed && !rows?.length) {
    return (
      <div className="holder">
        {head}
        <p>{T.ACTIVITY_FAILED_TEXT}</p>
        <button type="button" onClick={() => void first()}>
          Retry
        </button>
      </div>
    );
  }
  if (rows && rows.length === 0) {
    return (
      <div className="holder">
        {head}
        <p className="muted">{T.ACTIVITY_EMPTY_TEXT}</p>
      </div>
    );
  }
  return (
    <section className="portfolio__activity" aria-label="Activity">
      {head}
      {groupActivity(rows ?? []).map((g) => (
        <div key={g.day}>
          <h3>{g.day}</h3>
          <ul>
            {g.rows.map((t) => (
              <li key={String(t.id)}>
                <strong>{t.symbol}</strong> {tradeLine(t)} <span className="muted">{[(t.venue ?? "").toUpperCase(), t.exchange].filter(Boolean).join(" · ")}</span>
              </li>
            ))}
          </ul>
        </div>
      ))}
      {more && (
        <button type="button" disabled={busy} onClick={() => void older()}>
          {T.LOAD_OLDER_TEXT}
        </button>
      )}
    </section>
  );
}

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

  useEffect(() => {
    if (!shown) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Enter" || !event.ctrlKey || !open) return;
      if (document.querySelector("dialog[open], [role='dialog']")) return;
      event.preventDefault();
      openDossierFor(open);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown, open]);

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
            {tab === "equities" && unclassified.length > 0 && (
              <section aria-label={T.UNCLASSIFIED_TITLE} className="portfolio__unclassified">
                <h3>{T.UNCLASSIFIED_TITLE}</h3>
                <ul>
                  {unclassified.map((h) => (
                    <li key={rowKey(h)}>
                      <strong>{h.symbol}</strong> {num(h.qty, 4)} <span className="muted">{h.chart_reason || T.UNCLASSIFIED_DEFAULT}</span>
                    </li>
                  ))}
                </ul>
              </section>
            )}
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
