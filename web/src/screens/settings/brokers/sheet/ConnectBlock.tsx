// Connecting an account read-only, in one of the broker's login modes: the
// broker's own browser page (with the account expected back), or a personal
// token or credential file entered in the host's secure window.
import { callbackAddress, credentialTemplate, MAX_EXPECTED_ACCOUNT } from "../model";
import { LabelField } from "./LabelField";
import { Block, Toggle } from "./parts";
import type { SheetFlow } from "./useSheetFlow";

const CONNECT_NOTE = "Read-only. The token is used for account and holdings reads; Tarn Agent never places an order.";
const CONNECT_INFO =
  "Use a personal API token obtained through the broker's official setup. The token may permit trading at the broker; Tarnagent restricts it to account and holdings reads. Credentials are kept in this computer's credential vault.";
const BROWSER_LOGIN_INFO =
  "Enter your personal developer app’s key and secret in the native secure window, then complete password and MFA in your broker’s browser page. Your app secret is cleared after this login.";
const TOKEN_INFO = "Enter the personal token and required fields in a native secure window. The verified session is saved in your OS vault.";

/** A legacy connection connects only once the user says it is the same account. */
export const legacyBlocked = ({ connection, sameAccount }: SheetFlow["state"]) => connection?.connection_kind === "legacy" && !sameAccount;

export function ConnectBlock({ flow }: { flow: SheetFlow }) {
  const { state, dispatch } = flow;
  const { broker, busy } = state;
  const callback = callbackAddress(broker.broker_id);
  const blocked = legacyBlocked(state);
  return (
    <Block title="Connect your account" note={CONNECT_NOTE} info={CONNECT_INFO}>
      <LabelField flow={flow} />
      {callback && (
        <div className="stack">
          <strong>Sign in with your broker</strong>
          <p className="muted">
            {"Register this callback in your personal developer app: "}
            <code>{callback}</code>
          </p>
          <p className="muted">{BROWSER_LOGIN_INFO}</p>
          <label className="stack">
            Expected account ID
            <input
              value={state.expected}
              maxLength={MAX_EXPECTED_ACCOUNT}
              disabled={busy}
              onChange={(e) => dispatch({ type: "typed", field: "expected", value: e.target.value })}
            />
          </label>
          <button type="button" disabled={busy || state.expected.trim() === "" || blocked} onClick={() => void flow.connect(false, true)}>
            Open broker login
          </button>
        </div>
      )}
      <div className="stack">
        <strong>{callback ? "Or paste a personal token" : "Personal token"}</strong>
        <p className="muted">{TOKEN_INFO}</p>
        <Toggle
          label="Import a credential JSON file instead"
          on={state.credentialFile}
          disabled={busy}
          onChange={(on) => dispatch({ type: "switched", field: "credentialFile", on })}
        />
        <pre className="diagnostic-text" aria-label="Credential fields">
          {credentialTemplate(broker)}
        </pre>
        {state.connection?.connection_kind === "legacy" && (
          <Toggle
            label="This is the same Kite account as my existing holdings"
            on={state.sameAccount}
            disabled={busy}
            onChange={(on) => dispatch({ type: "switched", field: "sameAccount", on })}
          />
        )}
        <button type="button" className="button--primary" disabled={busy || blocked} onClick={() => void flow.connect(false, false)}>
          Verify and save credentials
        </button>
      </div>
    </Block>
  );
}
