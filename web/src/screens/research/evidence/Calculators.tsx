// "Position calculators" (the list's "Sizing"): the catalog's calculators
// this desk knows, their fields, and the core's arithmetic as "Result" or
// "Refused". The catalog is kept 10 minutes.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useUi } from "../../../shell/store";
import { Dialog, DialogButtons, ErrorText, Switch } from "../../../shared/parts";
import { refusalText } from "../api/answers";
import { readCalculatorCatalog } from "../api/lookups";
import {
  CALCULATORS,
  CALCULATORS_LEDE,
  DEFAULT_LITE_CAP_PCT,
  DEFAULT_OP,
  FIELDS,
  type FieldKey,
  type Lite,
  UNKNOWN_OPS_TITLE,
  computeBody,
  fieldsOf,
  initialFields,
  resultRows,
  splitCatalog,
} from "./calculators";
import { useCompute } from "../api/writes";
import { failureText } from "../../../shared/schemas";
import { Field } from "./parts";

export const CATALOG_KEY = ["planning", "catalog"] as const;
const CATALOG_KEPT_MS = 10 * 60_000;
const CATALOG_FAILED_TEXT = "The calculator list could not be read.";

interface Outcome {
  refused: boolean;
  lines: string[];
  rows: [string, string][];
}

export function Calculators({ onClose }: { onClose(): void }) {
  const connected = useUi((s) => s.conn === "connected");
  const catalog = useQuery({
    queryKey: CATALOG_KEY,
    queryFn: ({ signal }) => readCalculatorCatalog(signal),
    enabled: connected,
    staleTime: CATALOG_KEPT_MS,
    gcTime: CATALOG_KEPT_MS,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const refused = catalog.data?.ok === false ? refusalText(catalog.data, CATALOG_FAILED_TEXT) : null;
  const { known, unknown } = splitCatalog(refused ? [] : (catalog.data?.ops ?? []));
  const computeNow = useCompute();
  const [chosen, setChosen] = useState<string | null>(null);
  const op = chosen && known.includes(chosen) ? chosen : known.includes(DEFAULT_OP) ? DEFAULT_OP : (known[0] ?? null);
  const [typed, setTyped] = useState(initialFields);
  const [lite, setLite] = useState<Lite>({ on: false, averagingDown: false, existingPositionPct: "" });
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const cap = catalog.data?.lite_position_cap_pct ?? DEFAULT_LITE_CAP_PCT;

  const compute = async () => {
    if (busy || !op) return;
    setBusy(true);
    setProblem(null);
    try {
      const answer = await computeNow.mutateAsync(computeBody(op, typed, lite));
      const data = answer.data as Record<string, unknown> & { detail?: string | null; note?: string | null };
      setOutcome({
        refused: answer.refused,
        lines: [data.detail, data.note].filter((l): l is string => typeof l === "string" && l.trim() !== ""),
        rows: resultRows(data),
      });
    } catch (reason) {
      setProblem(failureText(reason));
    } finally {
      setBusy(false);
    }
  };
  const problemText = catalog.error ? failureText(catalog.error) : refused;
  return (
    <Dialog title="Position calculators" onClose={onClose} wide>
      <p className="note">{CALCULATORS_LEDE}</p>
      {!connected && <p className="research-notice">Engine offline. Reconnect to use the calculators.</p>}
      {connected && catalog.isPending && (
        <p className="muted" role="status">
          <span className="spinner spinner--small" /> Reading the calculators…
        </p>
      )}
      {problemText && (
        <div className="research-notice research-notice--alert" role="alert">
          <span>{problemText}</span>{" "}
          <button type="button" onClick={() => void catalog.refetch()}>
            Retry
          </button>
        </div>
      )}
      {catalog.data && !refused && known.length === 0 && <p className="muted">The core offers no calculator this desk knows.</p>}
      {op && (
        <form
          className="stack"
          aria-label="Calculator form"
          onSubmit={(e) => {
            e.preventDefault();
            void compute();
          }}
        >
          <Field label="Calculator">
            <select
              aria-label="Calculator"
              value={op}
              onChange={(e) => {
                setChosen(e.target.value);
                setOutcome(null);
              }}
            >
              {known.map((k) => (
                <option key={k} value={k}>
                  {CALCULATORS[k]?.label ?? k}
                </option>
              ))}
            </select>
          </Field>
          <div className="evidence-grid">
            {fieldsOf(op).map((key: FieldKey) => (
              <Field key={key} label={FIELDS[key].label}>
                <input value={typed[key]} inputMode="decimal" onChange={(e) => setTyped({ ...typed, [key]: e.target.value })} />
              </Field>
            ))}
          </div>
          {CALCULATORS[op]?.sizing && (
            <div className="stack">
              <div className="row">
                <Switch label={`Lite path (${cap}% cap; no averaging down)`} on={lite.on} onChange={(on) => setLite({ ...lite, on })} />
                <span aria-hidden="true">Lite path ({cap}% cap; no averaging down)</span>
              </div>
              {lite.on && (
                <>
                  <div className="row">
                    <Switch label="Averaging down" on={lite.averagingDown} onChange={(averagingDown) => setLite({ ...lite, averagingDown })} />
                    <span aria-hidden="true">Averaging down</span>
                  </div>
                  <Field label="Existing position %">
                    <input value={lite.existingPositionPct} inputMode="decimal" onChange={(e) => setLite({ ...lite, existingPositionPct: e.target.value })} />
                  </Field>
                </>
              )}
            </div>
          )}
          <button type="submit" className="button--primary" disabled={busy}>
            Compute
          </button>
        </form>
      )}
      {outcome && (
        <section className="stack evidence-result" aria-label={outcome.refused ? "Refused" : "Result"}>
          <h3>{outcome.refused ? "Refused" : "Result"}</h3>
          {outcome.lines.map((line) => (
            <p key={line}>{line}</p>
          ))}
          <dl className="evidence-rows">
            {outcome.rows.map(([label, value]) => (
              <div key={label} className="row">
                <dt>{label}</dt>
                <dd className="mono">{value}</dd>
              </div>
            ))}
          </dl>
        </section>
      )}
      <ErrorText text={problem} />
      {unknown.length > 0 && (
        <section className="stack" aria-label={UNKNOWN_OPS_TITLE}>
          <p className="evidence-field__label">{UNKNOWN_OPS_TITLE}</p>
          <ul className="plain mono">
            {unknown.map((u) => (
              <li key={u}>{u}</li>
            ))}
          </ul>
        </section>
      )}
      {catalog.data?.note && <p className="note">{catalog.data.note}</p>}
      <DialogButtons onCancel={onClose} cancelLabel="Done">
        {null}
      </DialogButtons>
    </Dialog>
  );
}
