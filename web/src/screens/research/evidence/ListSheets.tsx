// The sheets the dossier list opens: the inputs sheet for all subjects
// ("Inputs") and the position calculators ("Sizing").
import { Dialog, DialogButtons } from "../../settings/parts";

export type ListSheet = "inputs" | "sizing";

export function ListSheets({ sheet, onClose }: { sheet: ListSheet; onClose(): void }) {
  return (
    <Dialog title={sheet === "inputs" ? "Research inputs" : "Position calculators"} onClose={onClose} wide>
      <DialogButtons onCancel={onClose} cancelLabel="Done">
        {null}
      </DialogButtons>
    </Dialog>
  );
}
