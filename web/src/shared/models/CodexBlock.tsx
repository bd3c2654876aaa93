// The ChatGPT approval block (setup, and settings' model pane).
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { CODEX_DEVICE_PAGE } from "./catalogue";
import { CODEX_TEXT, type CodexView, codexAlert, codexButton, createCodexApproval, isApproved, isPending } from "./codex";

export function CodexBlock({ onChange }: { onChange?(view: CodexView): void }) {
  const approval = useMemo(() => createCodexApproval(), []);
  const view = useSyncExternalStore(approval.subscribe, () => approval.view);
  useEffect(() => {
    void approval.read();
    return () => approval.close();
  }, [approval]);
  useEffect(() => onChange?.(view), [view, onChange]);

  if (isApproved(view)) {
    return (
      <p className="codex codex--approved" role="status" data-testid="codex-block">
        {CODEX_TEXT.confirmed}
      </p>
    );
  }
  const button = codexButton(view);
  const alert = codexAlert(view);
  return (
    <div className="codex" data-testid="codex-block">
      <button type="button" disabled={button.disabled} onClick={() => void approval.signIn()}>
        {button.label}
      </button>
      {isPending(view) && (
        <>
          <p>
            {CODEX_TEXT.enterCode} <span className="mono">{CODEX_DEVICE_PAGE.replace(/^https:\/\//, "")}</span>
          </p>
          {view.userCode && <p className="device-panel__code mono">{view.userCode}</p>}
          <p className="muted">{CODEX_TEXT.approve}</p>
        </>
      )}
      {alert && (
        <p className="error" role="alert">
          {alert}
        </p>
      )}
    </div>
  );
}
