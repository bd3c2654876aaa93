// A reviewed import's preview and the acknowledgements its commit waits
// for: rows also held in other accounts, and an empty holdings snapshot that
// would clear the account.
import { commitAllowed, isEmptyHoldings, PREVIEW_ROWS, type Preview, previewHeadline, tradeLine } from "../model";
import { Toggle } from "./parts";
import { FitTable } from "../../../../shared/kit/FitTable";
import type { SheetFlow } from "./useSheetFlow";

function PreviewRows({ preview }: { preview: Preview }) {
  const { answer } = preview;
  if (preview.resource === "transactions") {
    return (
      <ul className="plain">
        {(answer.transactions ?? []).slice(0, PREVIEW_ROWS).map((t, i) => (
          <li key={t.external_id ?? i}>{tradeLine(t)}</li>
        ))}
      </ul>
    );
  }
  const holdings = answer.holdings ?? [];
  if (holdings.length === 0) return null;
  return (
      <FitTable className="privacy-table">
        <caption className="muted">Up to 100 rows</caption>
        <thead>
          <tr>
            <th>Holding</th>
            <th>Quantity</th>
            <th>Average cost (INR)</th>
          </tr>
        </thead>
        <tbody>
          {holdings.slice(0, PREVIEW_ROWS).map((h, i) => (
            <tr key={`${h.symbol}:${h.exchange}:${i}`}>
              <td>{`${h.symbol ?? ""} · ${h.exchange || h.isin || ""}`}</td>
              <td>{h.quantity_decimal ?? (typeof h.qty === "number" ? String(h.qty) : "")}</td>
              <td>{h.avg_cost_decimal ?? (typeof h.avg_cost === "number" ? String(h.avg_cost) : "Unknown")}</td>
            </tr>
          ))}
        </tbody>
      </FitTable>
  );
}

export function PreviewPanel({ flow, preview }: { flow: SheetFlow; preview: Preview }) {
  const { state, dispatch } = flow;
  const overlapping = preview.answer.possible_custody_overlap ?? [];
  return (
    <>
      <section className="broker-sheet__preview" aria-label="Preview">
        <h4>Preview</h4>
        <p>{previewHeadline(preview)}</p>
        <PreviewRows preview={preview} />
        {overlapping.length > 0 && (
          <>
            <p>{`Also present in other accounts: ${overlapping.join(", ")}`}</p>
            <Toggle
              label="These are separate assets and should be counted again"
              on={state.overlapAck}
              onChange={(on) => dispatch({ type: "switched", field: "overlapAck", on })}
            />
          </>
        )}
        {isEmptyHoldings(preview) && (
          <Toggle label="Clear this account's previous holdings" on={state.clearAck} onChange={(on) => dispatch({ type: "switched", field: "clearAck", on })} />
        )}
      </section>
      <button
        type="button"
        className="button--primary"
        disabled={state.busy || !commitAllowed(preview, state.overlapAck, state.clearAck)}
        onClick={() => void flow.commit(preview)}
      >
        Commit reviewed import
      </button>
    </>
  );
}
