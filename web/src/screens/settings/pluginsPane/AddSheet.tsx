// Adding one's own source: the form first, then a review of what it will allow.
import { Dialog } from "../../../shared/parts";
import { AddFields } from "./AddFields";
import { AddReview } from "./AddReview";
import { useAddSource } from "./useAddSource";

export function AddSheet({ onClose, onInstalled }: { onClose(): void; onInstalled(id: string): void }) {
  const flow = useAddSource(onInstalled);
  return (
    <Dialog title={flow.review ? "Review your connection" : "Add your financial source"} onClose={onClose} wide>
      {flow.review ? <AddReview flow={flow} /> : <AddFields flow={flow} onCancel={onClose} />}
    </Dialog>
  );
}
