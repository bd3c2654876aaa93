// The account label the sheet creates a connection with.
import { MAX_LABEL } from "../model";
import type { SheetFlow } from "./useSheetFlow";

export function LabelField({ flow }: { flow: SheetFlow }) {
  const { label, busy } = flow.state;
  return (
    <label className="stack">
      Account label
      <input value={label} maxLength={MAX_LABEL} disabled={busy} onChange={(e) => flow.dispatch({ type: "typed", field: "label", value: e.target.value })} />
    </label>
  );
}
