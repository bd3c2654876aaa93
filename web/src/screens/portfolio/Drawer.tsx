// The open holding's drawer: its figures, its price source, and the ways on to
// its chart, its dossier and a chat question about it.
import { useState } from "react";
import { shortcut } from "../../shell/platform";
import { ui } from "../../shell/store";
import { istDateTime, toSeconds } from "../../shared/kit/format";
import { ChartSheet } from "./ChartSheet";
import { type DossierMark, previousClose } from "./model";
import type { Holding } from "./api/schemas";
import { num, pct, Sparkline } from "./cells";
import { chartSubjectOf, openDossierFor } from "./subjects";
import * as T from "./texts";

export function Drawer({ holding, mark, onClose }: { holding: Holding; mark: DossierMark | undefined; onClose(): void }) {
  const [charting, setCharting] = useState(false);
  const series = holding.sparkline ?? [];
  const tape = holding.spark_span === "tape";
  const hasBasis = holding.has_cost_basis === true;
  const openDossier = () => openDossierFor(holding);
  return (
    <aside className="portfolio__drawer" aria-label="Holding">
      <header>
        <h3>
          <bdi>{holding.symbol}</bdi> {holding.name ? <span className="muted"><bdi>{holding.name}</bdi></span> : null}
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
