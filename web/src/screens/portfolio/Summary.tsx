// The section's summary above the ledger: where its prices came from and its
// per-currency totals (never converted into one currency) with each currency's
// allocation: its five largest holdings and the rest as "Other".
import { percent } from "../../shared/kit/format";
import { currencyTotals, NO_CONVERSION_TEXT, provenance } from "./model";
import type { Holding } from "./api/schemas";
import { num, pct } from "./cells";

export function ProvenanceBand({ rows }: { rows: Holding[] }) {
  const p = provenance(rows, Date.now());
  return (
    <div className="portfolio__band" role="status" aria-label="Price provenance">
      <strong>{p.state}</strong>
      <span>
        {p.priced} of {p.total} priced
      </span>
      <span>{p.live} live</span>
      {p.sources.length > 0 && <span>{p.sources.join(", ")}</span>}
      {p.oldestText && <span>{p.oldestText}</span>}
    </div>
  );
}

export function Totals({ rows, label }: { rows: Holding[]; label: string }) {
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
          {t.allocation.length > 0 && <h4 aria-hidden="true">ALLOCATION</h4>}
          {t.allocation.length > 0 && (
            <ul className="portfolio__allocation" aria-label={`Allocation in ${t.currency}`}>
              {t.allocation.map((a, i) => (
                <li key={`${a.label}:${i}`}>
                  <bdi>{a.label}</bdi> <span>{percent(a.share, 1)}</span>
                </li>
              ))}
            </ul>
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
