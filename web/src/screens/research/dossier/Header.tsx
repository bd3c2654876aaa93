// The dossier's heading and its row of actions. Before the dossier is read
// only "Supply data" is offered, so the actions are optional.
import { useWorkspace } from "../../../shell/workspace";
import type { SubjectRead } from "../api/answers";
import { computedOf } from "../document";
import { SUPPLY_DATA_TOOLTIP } from "../texts";

export interface HeaderActions {
  busy: boolean;
  running: boolean;
  frozen: boolean;
  onExport(): void;
  onAudit(): void;
  onRestart(): void;
}

export function Header({ subject, read, actions }: { subject: string; read: SubjectRead | undefined; actions?: HeaderActions }) {
  const [notice] = useWorkspace(`dossier:${subject}:openingNotice`, "");
  const [, setSheet] = useWorkspace<string | null>(`dossier:${subject}:sheet`, null);
  const [, setField] = useWorkspace(`dossier:${subject}:inputField`, "");
  const pending = read?.pending_inputs?.length ?? 0;
  return (
    <header className="dossier-head">
      <div>
        <h2>
          <bdi>{subject}</bdi>
        </h2>
        {read?.dossier?.exchange && <p className="muted mono">{read.dossier.exchange.toUpperCase()}</p>}
        {notice && <p className="research-notice">{notice}</p>}
      </div>
      <div className="row">
        <button
          type="button"
          data-tip={SUPPLY_DATA_TOOLTIP}
          onClick={() => {
            setField("");
            setSheet("inputs");
          }}
        >
          {pending > 0 ? `Supply data (${pending})` : "Supply data"}
        </button>
        {actions && computedOf(read) && (
          <button type="button" disabled={actions.busy || actions.running} onClick={actions.onAudit}>
            Audit
          </button>
        )}
        {actions && (
          <button type="button" disabled={actions.frozen} onClick={actions.onExport}>
            Export
          </button>
        )}
        {actions && (
          <button type="button" disabled={actions.busy || actions.running} onClick={actions.onRestart}>
            Restart
          </button>
        )}
      </div>
    </header>
  );
}
