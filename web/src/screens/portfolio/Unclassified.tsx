// Holdings the book could place in neither section, listed with the reason.
import { rowKey } from "./model";
import type { Holding } from "./api/schemas";
import { num } from "./cells";
import * as T from "./texts";

export function Unclassified({ rows }: { rows: Holding[] }) {
  return (
    <section aria-label={T.UNCLASSIFIED_TITLE} className="portfolio__unclassified">
      <h3>{T.UNCLASSIFIED_TITLE}</h3>
      <ul>
        {rows.map((h) => (
          <li key={rowKey(h)}>
            <strong><bdi>{h.symbol}</bdi></strong> {num(h.qty, 4)} <span className="muted">{h.chart_reason || T.UNCLASSIFIED_DEFAULT}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
