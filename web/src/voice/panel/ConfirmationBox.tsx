// The question asked before an action that changes something runs.
import { useId } from "react";
import { argumentLines, type ClientAction, confirmationText } from "../actions";

export function ConfirmationBox({ action, onConfirm, onCancel }: { action: ClientAction; onConfirm(): void; onCancel(): void }) {
  const titleId = useId();
  return (
    <div className="voice-confirm" role="alertdialog" aria-labelledby={titleId}>
      <h3 id={titleId}>Confirm {action.action_id}</h3>
      <p>{confirmationText(action)}</p>
      {Object.keys(action.arguments).length > 0 && (
        <ul className="voice-confirm__args">
          {argumentLines(action).map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      )}
      <div className="voice-confirm__buttons">
        <button type="button" className="primary" onClick={onConfirm}>
          Confirm
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
