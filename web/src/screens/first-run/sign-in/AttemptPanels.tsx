// What a running browser or device attempt shows: the wait line with its
// cancel, the code for another device, and the pasted-address fallback.
import { copyText } from "../../../shell/clipboard";
import type { createSignInAttempts } from "../attempt";
import { SIGN_IN_TEXT } from "./text";

type Attempts = ReturnType<typeof createSignInAttempts>;
type AttemptView = Attempts["view"];

export function WaitLine({ view, attempts }: { view: AttemptView; attempts: Attempts }) {
  if (!view.waitLine) return null;
  return (
    <div className="wait-line" data-testid="wait-line">
      <span className="spinner spinner--small" role="progressbar" aria-label={SIGN_IN_TEXT.waiting} />
      <span>{view.waitLine}</span>
      <button type="button" onClick={() => attempts.cancel()}>
        {SIGN_IN_TEXT.cancel}
      </button>
    </div>
  );
}

export function DevicePanel({ device }: { device: AttemptView["device"] }) {
  if (!device) return null;
  return (
    <div className="device-panel" data-testid="device-panel">
      <p>{SIGN_IN_TEXT.deviceOpen}</p>
      <p className="mono">{device.verification_uri.replace(/^https:\/\//, "")}</p>
      <p>{SIGN_IN_TEXT.deviceEnter}</p>
      <p className="device-panel__code mono">{device.user_code}</p>
      <p>{SIGN_IN_TEXT.deviceAfter}</p>
      <button type="button" onClick={() => void copyText(device?.verification_uri ?? "").catch(() => {})}>
        {SIGN_IN_TEXT.copyLink}
      </button>
    </div>
  );
}

export function BrowserFallback({
  view,
  attempts,
  pasted,
  setPasted,
}: {
  view: AttemptView;
  attempts: Attempts;
  pasted: string;
  setPasted: (value: string) => void;
}) {
  return (
    <details className="fallback">
      <summary>{SIGN_IN_TEXT.fallback}</summary>
      <p>{SIGN_IN_TEXT.fallbackOpen}</p>
      <button type="button" disabled={!view.link} onClick={() => void copyText(view.link ?? "").catch(() => {})}>
        {SIGN_IN_TEXT.copySignInLink}
      </button>
      <p>{SIGN_IN_TEXT.fallbackPaste}</p>
      <label className="stack">
        {SIGN_IN_TEXT.pasteLabel}
        <input type="url" value={pasted} onChange={(e) => setPasted(e.target.value)} />
      </label>
      <button type="button" disabled={pasted.trim() === "" || view.pasting} onClick={() => void attempts.paste(pasted)}>
        {SIGN_IN_TEXT.finish}
      </button>
      {view.pasteError && (
        <p className="error" role="alert">
          {view.pasteError}
        </p>
      )}
    </details>
  );
}
