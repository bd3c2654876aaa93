// One section's ledger: sortable headers, the windowed rows at the width's
// density, the no-match holder and the count footer.
import { useMemo } from "react";
import { Unit } from "../../shared/kit/Unit";
import { shortcut } from "../../shell/platform";
import { ui } from "../../shell/store";
import { useWorkspace } from "../../shell/workspace";
import { WindowedList } from "../../shared/kit/WindowedList";
import {
  type ColumnId,
  DEFAULT_SORT,
  type DossierMark,
  filterHoldings,
  type LedgerSort,
  rowKey,
  sortHoldings,
  toggleSort,
  trendLabel,
} from "./model";
import type { Holding } from "./api/schemas";
import { cell, headerLabel, visibleColumns } from "./cells";
import { useDensity } from "./useDensity";
import * as T from "./texts";

export function Ledger({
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
        <Unit>
          {query.trim()
            ? `${shown.length} of ${rows.length} ${noun} match “${query.trim()}”`
            : `${rows.length} ${noun} · ${priced} priced`}
        </Unit>
        <span>{selected ? `${shortcut("Enter")} opens the dossier for the open row.` : T.SELECT_ROW_TEXT}</span>
      </footer>
    </div>
  );
}
