// Reviewed imports: the kind, the CSV column mapping, the statement PDF with
// its password, the custody account a statement asks for, and the preview.
import { HOLDING_COLUMNS, IMPORT_INFO, KIND_COLUMNS, MAX_PDF_PASSWORD } from "../model";
import { LabelField } from "./LabelField";
import { Block } from "./parts";
import { PreviewPanel } from "./PreviewPanel";
import type { SheetFlow } from "./useSheetFlow";

const IMPORT_NOTE = "Reviewed import: nothing is written until you have seen the preview.";
const KINDS = [
  ["holdings", "Holdings snapshot"],
  ["transactions", "Trade history"],
] as const;

function HoldingsFields({ flow }: { flow: SheetFlow }) {
  const { state, dispatch } = flow;
  return (
    <>
      <details>
        <summary>Map columns from a broker CSV</summary>
        <div className="channel-fields">
          {HOLDING_COLUMNS.map((target) => (
            <label key={target} className="stack">
              {target}
              <input
                value={state.mapping[target] ?? ""}
                disabled={state.busy}
                onChange={(e) => dispatch({ type: "mapped", column: target, value: e.target.value })}
              />
            </label>
          ))}
        </div>
      </details>
      <label className="stack">
        PDF password
        <input
          type="password"
          autoComplete="off"
          value={state.password}
          maxLength={MAX_PDF_PASSWORD}
          placeholder="If the statement is encrypted"
          disabled={state.busy}
          onChange={(e) => dispatch({ type: "typed", field: "password", value: e.target.value })}
        />
      </label>
    </>
  );
}

function CustodyAccounts({ flow }: { flow: SheetFlow }) {
  const { accounts, busy } = flow.state;
  if (!accounts) return null;
  return (
    <ul className="plain" aria-label="Custody accounts">
      {accounts.map((a) => (
        <li key={a.id} className="settings-row">
          <div className="stack">
            <strong>{`Account ${a.display ?? a.id}`}</strong>
            <span className="muted">{`${a.count ?? 0} securities in this custody account.`}</span>
          </div>
          <button type="button" aria-label={`Review account ${a.display ?? a.id}`} disabled={busy} onClick={() => void flow.chooseAccount(a.id)}>
            Review
          </button>
        </li>
      ))}
    </ul>
  );
}

export function ImportBlock({ flow, withLabel }: { flow: SheetFlow; withLabel: boolean }) {
  const { kind, busy, preview } = flow.state;
  return (
    <Block title="Import statements" note={IMPORT_NOTE} info={IMPORT_INFO.join(" ")}>
      {withLabel && <LabelField flow={flow} />}
      <div className="segmented row" role="group" aria-label="Import kind">
        {KINDS.map(([value, name]) => (
          <button key={value} type="button" aria-pressed={kind === value} disabled={busy} onClick={() => flow.chooseKind(value)}>
            {name}
          </button>
        ))}
      </div>
      <p className="muted">{KIND_COLUMNS[kind]}</p>
      {kind === "holdings" && <HoldingsFields flow={flow} />}
      <div className="row">
        <button type="button" disabled={busy} onClick={() => void flow.importCsv()}>
          Choose CSV and preview…
        </button>
        {kind === "holdings" && (
          <button type="button" disabled={busy} onClick={() => void flow.importPdf()}>
            Choose statement PDF…
          </button>
        )}
      </div>
      <CustodyAccounts flow={flow} />
      {preview && <PreviewPanel flow={flow} preview={preview} />}
    </Block>
  );
}
