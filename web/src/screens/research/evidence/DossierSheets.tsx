// The evidence sheets of an open dossier, by the value of its sheet key.
import { InputsSheet } from "./InputsSheet";
import { MacroSheet } from "./MacroSheet";
import { StatementsSheet } from "./StatementsSheet";

export function DossierSheets({ subject, sheet, field, onClose }: { subject: string; sheet: string | null; field: string; onClose(): void }) {
  switch (sheet) {
    case "inputs":
      return <InputsSheet subject={subject} field={field} onClose={onClose} />;
    case "statements":
      return <StatementsSheet subject={subject} onClose={onClose} />;
    case "macro":
      return <MacroSheet subject={subject} onClose={onClose} />;
    default:
      return null;
  }
}
