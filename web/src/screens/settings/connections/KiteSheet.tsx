// The Kite sheet: credentials through the native secure window, the daily
// login, and the manual request-token exchange.
import { useEffect, useRef, useState } from "react";
import { KEY_PAGES } from "../../../config/product";
import { nextRequestId } from "../../../shell/requestIds";
import { failureText } from "../../../shared/schemas";
import { openExternal } from "../../../shared/external";
import { Dialog, OutcomeNote } from "../../../shared/parts";
import { KITE_ID_MAX, KITE_REDIRECT, type KiteFacts, kiteLoginEnabled, kiteOutcome } from "../api/connections";
import { type KiteCommand, cancelBrokerLogin, useKiteCommand } from "../api/connectionCalls";

export function KiteSheet({
  facts,
  tokenStored,
  onClose,
  onNote,
}: {
  facts: KiteFacts;
  tokenStored: boolean;
  onClose(): void;
  onNote(ok: boolean, text: string): void;
}) {
  const kiteCommand = useKiteCommand();
  const [accountId, setAccountId] = useState("");
  const [running, setRunning] = useState<KiteCommand | null>(null);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const inFlight = useRef<number | null>(null);
  const closed = useRef(false);
  const close = () => {
    closed.current = true;
    if (inFlight.current !== null) void cancelBrokerLogin(inFlight.current).catch(() => {});
    onClose();
  };
  useEffect(() => () => {
    closed.current = true;
  }, []);
  const action = async (cmd: KiteCommand) => {
    if (inFlight.current !== null) return;
    const requestId = nextRequestId();
    inFlight.current = requestId;
    setRunning(cmd);
    setMessage(null);
    const expectedUserId = facts.pinned ? undefined : accountId.trim() || undefined;
    try {
      const answer = await kiteCommand.mutateAsync({ cmd, requestId, expectedUserId });
      if (closed.current) return;
      const said = kiteOutcome(answer);
      if (said) {
        setMessage(said);
        onNote(said.ok, said.text);
      }
    } catch (reason) {
      if (!closed.current) setMessage({ ok: false, text: failureText(reason) });
    } finally {
      inFlight.current = null;
      if (!closed.current) setRunning(null);
    }
  };
  const stored = (present: boolean) => (present ? "Stored" : "Not saved");
  return (
    <Dialog title="Connect Zerodha Kite" onClose={close} wide>
      <p className="muted">Equity · stored in this computer's credential vault</p>
      <p>Enter the API key, API secret and optional personal token in the native secure window. Blank fields preserve saved credentials.</p>
      <ul className="plain">
        <li>API key · {stored(facts.keyStored)}</li>
        <li>API secret · {stored(facts.secretStored)}</li>
        <li>Access token · {stored(tokenStored)}</li>
      </ul>
      <button type="button" disabled={running !== null} onClick={() => void action("kite_credentials_entry")}>
        Enter credentials securely…
      </button>
      {!facts.pinned && (
        <label className="stack">
          Expected Zerodha account ID
          <input value={accountId} maxLength={KITE_ID_MAX} placeholder="AB1234" onChange={(e) => setAccountId(e.target.value.slice(0, KITE_ID_MAX))} />
          <span className="muted">The login must return this account before it can be connected.</span>
        </label>
      )}
      <h3>Daily login</h3>
      <p className="muted">
        Zerodha flushes access tokens at 6 AM IST, so this is a once-a-day step. One click opens Kite, catches the redirect, stores today's token, and re-syncs your holdings — the API secret stays in the vault and never reaches the core. After the first connect, the same button sits on the Portfolio screen — the daily login never needs this sheet again.
      </p>
      <button
        type="button"
        className="button--primary"
        disabled={!kiteLoginEnabled(facts, accountId, running !== null)}
        onClick={() => void action("kite_login_start")}
      >
        {running === "kite_login_start" ? "Working…" : "Log in with Kite"}
      </button>
      <p className="muted">
        Redirect address to register at the Kite developer console: <span className="mono">{KITE_REDIRECT}</span>
      </p>
      {facts.fresh && !message && <p role="status">Today's token is active. Holdings sync results appear above.</p>}
      <details>
        <summary>Paste the request_token manually instead</summary>
        <p className="muted">Log in, then copy the request_token= value out of the browser address bar. It expires within minutes.</p>
        <button type="button" disabled={running !== null} onClick={() => void action("kite_exchange")}>
          Enter request token securely…
        </button>
      </details>
      <p>
        <span className="badge">READ-ONLY</span> Quotes, holdings, and reconciliation. Cannot place orders.
      </p>
      <OutcomeNote outcome={message} />
      <div className="row row--spread">
        <button type="button" className="link" onClick={() => void openExternal(KEY_PAGES.kite)}>
          Where do I get these?
        </button>
        <button type="button" onClick={close}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}
