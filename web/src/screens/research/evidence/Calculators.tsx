// "Position calculators" (the list's "Sizing"): the catalog's calculators
// this desk knows, their fields, and the core's arithmetic as "Result" or
// "Refused".
import { Dialog, DialogButtons, ErrorText } from "../../../shared/parts";
import { CALCULATORS_LEDE } from "./calculators";
import { CalculatorForm } from "./CalculatorForm";
import { CalculatorOutcome, UnknownCalculators } from "./CalculatorOutcome";
import { useCalculation } from "./useCalculation";
import { useCalculatorCatalog } from "./useCalculatorCatalog";

export { CATALOG_KEY } from "./useCalculatorCatalog";

export function Calculators({ onClose }: { onClose(): void }) {
  const { connected, catalog, refused, known, unknown, cap, problemText } = useCalculatorCatalog();
  const calc = useCalculation(known);
  return (
    <Dialog title="Position calculators" onClose={onClose} wide steady="grow">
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
      {calc.op && (
        <CalculatorForm
          op={calc.op}
          known={known}
          cap={cap}
          typed={calc.typed}
          lite={calc.lite}
          busy={calc.busy}
          onChoose={calc.choose}
          onType={calc.setTyped}
          onLite={calc.setLite}
          onCompute={() => void calc.compute()}
        />
      )}
      {calc.outcome && <CalculatorOutcome outcome={calc.outcome} />}
      <ErrorText text={calc.problem} />
      <UnknownCalculators unknown={unknown} />
      {catalog.data?.note && <p className="note">{catalog.data.note}</p>}
      <DialogButtons onCancel={onClose} cancelLabel="Done">
        {null}
      </DialogButtons>
    </Dialog>
  );
}
