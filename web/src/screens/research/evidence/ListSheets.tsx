// The sheets the dossier list opens: the inputs sheet for all subjects
// ("Inputs") and the position calculators ("Sizing").
import { Calculators } from "./Calculators";
import { InputsSheet } from "./InputsSheet";

export type ListSheet = "inputs" | "sizing";

export function ListSheets({ sheet, onClose }: { sheet: ListSheet; onClose(): void }) {
  return sheet === "inputs" ? <InputsSheet subject={null} field="" onClose={onClose} /> : <Calculators onClose={onClose} />;
}
