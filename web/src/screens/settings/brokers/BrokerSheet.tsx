// A broker's setup sheet: its access terms and capabilities, connecting an
// account read-only through the host, syncing, market data, reviewed
// imports and disconnecting. One action runs at a time; after each, every
// read it may have changed is marked stale and the sheet's connection and
// broker are read again. A chosen statement PDF and its password stay in
// this component only, and are dropped on close, after 180 s and when the
// import kind changes.
import "./brokers.css";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../../host/host";
import { nextRequestId } from "../../../shell/requestIds";
import { openSafeLink, safeLinkHost } from "../../../shell/safeLink";
import { failureText } from "../../first-run/answers";
import { settingsInvoke } from "../answers";
import { Dialog, type Outcome, OutcomeNote, Switch } from "../parts";
import { BROKERS_KEY, brokerCall } from "./calls";
import { StatementKeeper, type Statement, syncAndWait } from "./flows";
import {
  authAnswerSchema,
  authBeginArgs,
  availabilityLabel,
  base64Bytes,
  type Broker,
  callbackAddress,
  capabilityText,
  commitAllowed,
  type Connection,
  credentialTemplate,
  DEVICE,
  HOLDING_COLUMNS,
  IMPORT_CSV_ACTION,
  IMPORT_INFO,
  type ImportKind,
  importedText,
  isEmptyHoldings,
  KIND_COLUMNS,
  mappedColumns,
  MAX_EXPECTED_ACCOUNT,
  MAX_LABEL,
  MAX_PDF_BYTES,
  MAX_PDF_PASSWORD,
  officialSources,
  pdfAnswerSchema,
  type Preview,
  PREVIEW_ROWS,
  previewHeadline,
  quoteAccessText,
  SHEET_TEXTS,
  syncedText,
  tradeLine,
  verifiedSyncedText,
  verifiedSyncFailedText,
  type BrokerAnswer,
} from "./model";

/** Reads every action may change: connections, portfolio, capabilities and the core state. */
const STALE_AFTER_ACTION: readonly (readonly unknown[])[] = [BROKERS_KEY, ["portfolio"], ["providers.capability"], ["capability"], ["state.get"]];

const ACCESS_INFO = (date: string) =>
  `Prices and terms are the broker's own, checked on ${date}. API access and market data are billed separately by most brokers, and registration does not establish current retail operation or API access.`;
const CONNECT_NOTE = "Read-only. The token is used for account and holdings reads; Tarn Agent never places an order.";
const CONNECT_INFO =
  "Use a personal API token obtained through the broker's official setup. The token may permit trading at the broker; Tarnagent restricts it to account and holdings reads. Credentials are kept in this computer's credential vault.";
const BROWSER_LOGIN_INFO =
  "Enter your personal developer app’s key and secret in the native secure window, then complete password and MFA in your broker’s browser page. Your app secret is cleared after this login.";
const TOKEN_INFO = "Enter the personal token and required fields in a native secure window. The verified session is saved in your OS vault.";
const IMPORT_NOTE = "Reviewed import: nothing is written until you have seen the preview.";
const DISCONNECT_NOTE = "Removes the local session. Your holdings and history stay on this device.";
const disconnectInfo = (brokerId: string) =>
  brokerId === "zerodha"
    ? `Disconnecting logs the Zerodha session out, then deletes the stored credentials on ${DEVICE}.`
    : `Disconnecting deletes the stored credentials on ${DEVICE}. This broker's session stays active until you revoke it in the broker's portal.`;
const hostUnreadable = (cmd: string) => `The host sent an unreadable ${cmd} answer.`;

function Block({ title, note, info, children }: { title: string; note?: string | null; info?: string | null; children?: React.ReactNode }) {
  return (
    <section className="broker-sheet__block" aria-label={title}>
      <h3>{title}</h3>
      {note && <p className="muted">{note}</p>}
      {info && <p className="muted broker-sheet__info">{info}</p>}
      {children}
    </section>
  );
}

function Action({ title, text, label, disabled, run }: { title: string; text: string; label: string; disabled: boolean; run(): void }) {
  return (
    <div className="settings-row">
      <div className="stack">
        <strong>{title}</strong>
        <span className="muted">{text}</span>
      </div>
      <button type="button" aria-label={`${label}: ${title}`} disabled={disabled} onClick={run}>
        {label}
      </button>
    </div>
  );
}

function Toggle({ label, on, disabled, onChange }: { label: string; on: boolean; disabled?: boolean; onChange(on: boolean): void }) {
  return (
    <div className="row">
      <Switch label={label} on={on} disabled={disabled} onChange={onChange} />
      <span>{label}</span>
    </div>
  );
}

function PreviewPanel({
  preview,
  overlap,
  clear,
  onOverlap,
  onClear,
}: {
  preview: Preview;
  overlap: boolean;
  clear: boolean;
  onOverlap(on: boolean): void;
  onClear(on: boolean): void;
}) {
  const { answer } = preview;
  const overlapping = answer.possible_custody_overlap ?? [];
  return (
    <section className="broker-sheet__preview" aria-label="Preview">
      <h4>Preview</h4>
      <p>{previewHeadline(preview)}</p>
      {preview.resource === "transactions" ? (
        <ul className="plain">
          {(answer.transactions ?? []).slice(0, PREVIEW_ROWS).map((t, i) => (
            <li key={t.external_id ?? i}>{tradeLine(t)}</li>
          ))}
        </ul>
      ) : (
        (answer.holdings ?? []).length > 0 && (
          <table className="privacy-table">
            <caption className="muted">Up to 100 rows</caption>
            <thead>
              <tr>
                <th>Holding</th>
                <th>Quantity</th>
                <th>Average cost (INR)</th>
              </tr>
            </thead>
            <tbody>
              {(answer.holdings ?? []).slice(0, PREVIEW_ROWS).map((h, i) => (
                <tr key={`${h.symbol}:${h.exchange}:${i}`}>
                  <td>{`${h.symbol ?? ""} · ${h.exchange || h.isin || ""}`}</td>
                  <td>{h.quantity_decimal ?? (typeof h.qty === "number" ? String(h.qty) : "")}</td>
                  <td>{h.avg_cost_decimal ?? (typeof h.avg_cost === "number" ? String(h.avg_cost) : "Unknown")}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )
      )}
      {overlapping.length > 0 && (
        <>
          <p>{`Also present in other accounts: ${overlapping.join(", ")}`}</p>
          <Toggle label="These are separate assets and should be counted again" on={overlap} onChange={onOverlap} />
        </>
      )}
      {isEmptyHoldings(preview) && <Toggle label="Clear this account's previous holdings" on={clear} onChange={onClear} />}
    </section>
  );
}

export function BrokerSheet({ broker: initialBroker, connection: initialConnection, onClose }: { broker: Broker; connection: Connection | null; onClose(): void }) {
  const queryClient = useQueryClient();
  const [broker, setBroker] = useState(initialBroker);
  const [connection, setConnection] = useState<Connection | null>(initialConnection);
  const [busy, setBusy] = useState(false);
  const [receipt, setReceipt] = useState<Outcome | null>(null);
  const [refreshFailed, setRefreshFailed] = useState(false);
  const [label, setLabel] = useState(initialConnection?.label || initialBroker.display_name || initialBroker.broker_id);
  const [expected, setExpected] = useState("");
  const [credentialFile, setCredentialFile] = useState(false);
  const [sameAccount, setSameAccount] = useState(false);
  const [confirmEmpty, setConfirmEmpty] = useState(false);
  const [kind, setKindState] = useState<ImportKind>("holdings");
  const [mapping, setMapping] = useState<Record<string, string>>({});
  const [password, setPassword] = useState("");
  const [accounts, setAccounts] = useState<NonNullable<BrokerAnswer["accounts"]> | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [overlapAck, setOverlapAck] = useState(false);
  const [clearAck, setClearAck] = useState(false);
  const closed = useRef(false);
  const login = useRef<number | null>(null);
  const connectionRef = useRef(connection);
  connectionRef.current = connection;
  const keeper = useRef<StatementKeeper | null>(null);
  keeper.current ??= new StatementKeeper(() => {
    if (!closed.current) setReceipt({ ok: false, text: SHEET_TEXTS.statementExpired });
  });

  /** Ends the sheet's life: a running login is cancelled and the kept statement dropped. */
  const release = () => {
    closed.current = true;
    keeper.current?.drop();
    const running = login.current;
    login.current = null;
    if (running !== null) void invoke("broker_auth_cancel", { requestId: running }).catch(() => {});
  };
  const releaseRef = useRef(release);
  releaseRef.current = release;
  // Leaving Settings unmounts the sheet without "Done": that is a close too.
  useEffect(() => () => releaseRef.current(), []);

  const close = () => {
    release();
    onClose();
  };

  const showPreview = (next: Preview | null) => {
    setPreview(next);
    setOverlapAck(false);
    setClearAck(false);
  };

  /** Reads the list and the detail again and takes the fresh connection and broker. */
  const refresh = async () => {
    for (const key of STALE_AFTER_ACTION) void queryClient.invalidateQueries({ queryKey: [...key] });
    try {
      const [list, detail] = await Promise.all([
        queryClient.fetchQuery({ queryKey: BROKERS_KEY, queryFn: () => brokerCall("brokers.connections"), retry: false }),
        brokerCall("brokers.detail", { query: { broker_id: broker.broker_id } }),
      ]);
      if (closed.current) return;
      const id = connectionRef.current?.connection_id;
      setConnection(id ? ((list.connections ?? []).find((c) => c.connection_id === id) ?? null) : null);
      if (detail.broker) setBroker(detail.broker);
      setRefreshFailed(false);
    } catch {
      if (!closed.current) setRefreshFailed(true);
    }
  };

  const run = async (action: () => Promise<string | Outcome | null>) => {
    if (busy) return;
    setBusy(true);
    setReceipt(null);
    let said: Outcome | null = null;
    try {
      const result = await action();
      said = typeof result === "string" ? { ok: true, text: result } : result;
    } catch (reason) {
      said = { ok: false, text: failureText(reason) };
    }
    if (closed.current) return;
    setReceipt(said);
    await refresh();
    if (!closed.current) setBusy(false);
  };

  const ensureConnection = async (connectionKind: "api" | "import"): Promise<Connection> => {
    const held = connectionRef.current;
    if (held) return held;
    const answer = await brokerCall("brokers.create", { body: { broker_id: broker.broker_id, label: label.trim(), connection_kind: connectionKind } });
    if (closed.current) throw new Error(SHEET_TEXTS.closed);
    if (!answer.connection) throw new Error(SHEET_TEXTS.notCreated);
    connectionRef.current = answer.connection;
    setConnection(answer.connection);
    return answer.connection;
  };

  const connect = (useSaved: boolean, browser: boolean) =>
    run(async () => {
      const held = await ensureConnection("api");
      const requestId = nextRequestId();
      login.current = requestId;
      let raw: unknown;
      try {
        raw = await invoke(
          "broker_auth_begin",
          authBeginArgs({
            connectionId: held.connection_id,
            useSaved,
            confirmLegacy: sameAccount,
            browser,
            requestId,
            credentialFile,
            expectedAccount: browser ? expected : "",
          }),
        );
      } finally {
        login.current = null;
      }
      if (closed.current) return null;
      const checked = authAnswerSchema.safeParse(raw);
      if (!checked.success) throw new Error(hostUnreadable("broker_auth_begin"));
      const answer = checked.data;
      if (answer.cancelled) return null;
      if (answer.ok !== true) throw new Error(SHEET_TEXTS.notVerified);
      const verified = answer.connection ?? held;
      connectionRef.current = verified;
      setConnection(verified);
      setReceipt({ ok: true, text: SHEET_TEXTS.verifiedReading });
      try {
        const synced = await syncAndWait(brokerCall, verified.connection_id, "holdings", confirmEmpty, () => closed.current);
        return verifiedSyncedText(synced.applied ?? 0);
      } catch (reason) {
        return { ok: false, text: verifiedSyncFailedText(failureText(reason)) };
      }
    });

  const sync = (resource: string) =>
    run(async () => {
      const held = connectionRef.current;
      if (!held) return null;
      const answer = await syncAndWait(brokerCall, held.connection_id, resource, confirmEmpty, () => closed.current);
      return syncedText(resource, answer.applied ?? 0);
    });

  const marketData = (use: boolean) =>
    run(async () => {
      const held = connectionRef.current;
      const answer = await brokerCall("brokers.marketData", { body: { connection_id: use && held ? held.connection_id : "", verify_history: true } });
      return use ? quoteAccessText(answer.market_data?.historical_prices) : SHEET_TEXTS.marketDataReverted;
    });

  const importCsv = () =>
    run(async () => {
      // A statement kept for an account choice is given up by a CSV import.
      keeper.current?.drop();
      setAccounts(null);
      const file = await settingsInvoke("import_csv", { extensions: ["csv"] });
      if (!file) return null;
      if ("error" in file || typeof file.text !== "string") throw new Error(SHEET_TEXTS.csvUnreadable);
      const held = await ensureConnection("import");
      const columns = kind === "holdings" ? mappedColumns(mapping) : null;
      const answer = await brokerCall("brokers.importPreview", {
        body: { connection_id: held.connection_id, csv: file.text, resource: kind, ...(columns ? { columns } : {}) },
      });
      if (!closed.current) showPreview({ resource: kind, connectionId: held.connection_id, answer });
      return null;
    });

  /** Previews the kept statement; a dropped or replaced one must be chosen again. */
  const previewStatement = async (statement: Statement | null, custodyAccount: string): Promise<Outcome | null> => {
    const store = keeper.current;
    if (!store || !statement || !store.holds(statement)) throw new Error(SHEET_TEXTS.statementGone);
    const answer = await brokerCall("brokers.importPreview", {
      body: { connection_id: statement.connectionId, document_base64: statement.base64, password: statement.password, custody_account: custodyAccount },
    });
    if (closed.current || !store.holds(statement)) throw new Error(SHEET_TEXTS.statementGone);
    if (answer.requires_account_selection) {
      setAccounts(answer.accounts ?? []);
      return { ok: true, text: SHEET_TEXTS.selectAccount };
    }
    store.drop();
    setAccounts(null);
    showPreview({ resource: "holdings", connectionId: statement.connectionId, answer });
    return null;
  };

  const importPdf = () =>
    run(async () => {
      // The password is taken out of the field before anything else happens.
      const typed = password;
      setPassword("");
      const raw = await invoke("import_pdf");
      const checked = pdfAnswerSchema.safeParse(raw);
      if (!checked.success) throw new Error(hostUnreadable("import_pdf"));
      const file = checked.data;
      if (!file) return null;
      const content = file.content_b64;
      if (file.error || !content || (file.size ?? 0) > MAX_PDF_BYTES || base64Bytes(content) > MAX_PDF_BYTES) {
        throw new Error(SHEET_TEXTS.pdfTooLarge);
      }
      const held = await ensureConnection("import");
      if (closed.current) return null;
      setAccounts(null);
      showPreview(null);
      const statement = keeper.current?.keep({ base64: content, connectionId: held.connection_id, password: typed }) ?? null;
      try {
        return await previewStatement(statement, "");
      } catch (error) {
        // Nothing can use a statement whose first preview failed: drop it now.
        keeper.current?.drop();
        throw error;
      }
    });

  // A password typed again for the chosen account replaces the kept one; the field is cleared when read.
  const chooseAccount = (id: string) =>
    run(() => {
      const typed = password;
      setPassword("");
      const store = keeper.current;
      const statement = (typed ? store?.withPassword(typed) : store?.current()) ?? null;
      return previewStatement(statement, id);
    });

  const commit = (shown: Preview) =>
    run(async () => {
      const answer = await brokerCall("brokers.importCommit", {
        body: { connection_id: shown.connectionId, preview_id: shown.answer.preview_id, confirm_empty: clearAck, confirm_overlap: overlapAck },
      });
      if (!closed.current) showPreview(null);
      return importedText(shown.resource, answer.applied ?? 0);
    });

  const disconnect = () =>
    run(async () => {
      const held = connectionRef.current;
      if (!held) return null;
      await invoke("broker_disconnect", { connectionId: held.connection_id });
      return SHEET_TEXTS.disconnected;
    });

  const setKind = (next: ImportKind) => {
    if (next === kind) return;
    setKindState(next);
    setAccounts(null);
    keeper.current?.drop();
    setPassword("");
    showPreview(null);
  };

  const isImport = connection?.connection_kind === "import";
  const isLegacy = connection?.connection_kind === "legacy";
  const connectEnabled = broker.connect_enabled === true;
  const callback = callbackAddress(broker.broker_id);
  const canImport = (broker.available_actions ?? []).includes(IMPORT_CSV_ACTION) && (!connection || isImport);
  const legacyBlocked = isLegacy && !sameAccount;
  const caps = broker.capabilities ?? {};
  const sources = officialSources(broker, (raw) => safeLinkHost(raw, { refuseLocal: true }));
  const labelField = (
    <label className="stack">
      Account label
      <input value={label} maxLength={MAX_LABEL} disabled={busy} onChange={(e) => setLabel(e.target.value)} />
    </label>
  );

  return (
    <Dialog title={broker.display_name || broker.broker_id} onClose={close} className="broker-sheet">
      <div className="row row--spread">
        <div className="stack">
          {connection && <strong className="broker-sheet__status">{(connection.status ?? "").replaceAll("_", " ").toUpperCase()}</strong>}
          <span className="muted">{`${availabilityLabel(broker)} · checked ${broker.checked_on ?? "—"}`}</span>
        </div>
        <button type="button" onClick={close}>
          Done
        </button>
      </div>

      <Block title="Access and cost" note={broker.onboarding} info={ACCESS_INFO(broker.checked_on ?? "—")}>
        <dl className="facts">
          <div className="facts__pair">
            <dt>Availability</dt>
            <dd>{availabilityLabel(broker)}</dd>
          </div>
          <div className="facts__pair">
            <dt>API access</dt>
            <dd>{broker.api_access_price || "—"}</dd>
          </div>
          <div className="facts__pair">
            <dt>Market data</dt>
            <dd>{broker.market_data_price || "—"}</dd>
          </div>
        </dl>
        {broker.implementation_caveat && <p className="muted">{broker.implementation_caveat}</p>}
        {sources.map((s) => (
          <button key={s.url} type="button" className="link-button" onClick={() => openSafeLink(s.url, { refuseLocal: true })}>
            {`Official source · ${s.host}`}
          </button>
        ))}
      </Block>

      {!isImport && (
        <Block title="Capabilities" note="What this connector has been verified to read.">
          <dl className="facts">
            {(
              [
                ["Holdings", caps.holdings],
                ["Transaction history", caps.transactions],
                ["Live prices", caps.live_prices],
                ["Historical prices", caps.historical_prices],
              ] as const
            ).map(([name, value]) => (
              <div key={name} className="facts__pair">
                <dt>{name}</dt>
                <dd>{capabilityText(value)}</dd>
              </div>
            ))}
          </dl>
        </Block>
      )}

      {connectEnabled && !isImport && (
        <Block title="Connect your account" note={CONNECT_NOTE} info={CONNECT_INFO}>
          {labelField}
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
                <input value={expected} maxLength={MAX_EXPECTED_ACCOUNT} disabled={busy} onChange={(e) => setExpected(e.target.value)} />
              </label>
              <button type="button" disabled={busy || expected.trim() === "" || legacyBlocked} onClick={() => void connect(false, true)}>
                Open broker login
              </button>
            </div>
          )}
          <div className="stack">
            <strong>{callback ? "Or paste a personal token" : "Personal token"}</strong>
            <p className="muted">{TOKEN_INFO}</p>
            <Toggle label="Import a credential JSON file instead" on={credentialFile} disabled={busy} onChange={setCredentialFile} />
            <pre className="diagnostic-text" aria-label="Credential fields">
              {credentialTemplate(broker)}
            </pre>
            {isLegacy && <Toggle label="This is the same Kite account as my existing holdings" on={sameAccount} disabled={busy} onChange={setSameAccount} />}
            <button type="button" className="button--primary" disabled={busy || legacyBlocked} onClick={() => void connect(false, false)}>
              Verify and save credentials
            </button>
          </div>
        </Block>
      )}

      {connection?.connection_kind === "api" && connectEnabled && (
        <Block title="This account" note={connection.account_display || SHEET_TEXTS.notVerifiedYet}>
          <Action
            title="Reconnect from vault"
            text="Re-verifies with the credentials already stored on this computer."
            label="Reconnect"
            disabled={busy}
            run={() => void connect(true, false)}
          />
          <Action title="Sync holdings" text="Reads the current holdings and replaces this account's snapshot." label="Sync" disabled={busy} run={() => void sync("holdings")} />
          <Toggle label="Confirm clearing holdings if the verified account is empty" on={confirmEmpty} disabled={busy} onChange={setConfirmEmpty} />
          {broker.broker_id === "zerodha" && (
            <>
              <Action
                title="Use this account for market data"
                text="Quotes are independent of holdings and need the paid Connect plan."
                label="Use"
                disabled={busy}
                run={() => void marketData(true)}
              />
              <Action
                title="Use legacy market-data settings"
                text="Falls back to the provider keys configured in Settings → Keys."
                label="Revert"
                disabled={busy}
                run={() => void marketData(false)}
              />
            </>
          )}
          {caps.transactions === "today_only" && (
            <Action
              title="Sync today's trades"
              text="The API supplies today's trades. Previously imported history stays on this device."
              label="Sync"
              disabled={busy}
              run={() => void sync("transactions")}
            />
          )}
        </Block>
      )}

      {canImport && (
        <Block title="Import statements" note={IMPORT_NOTE} info={IMPORT_INFO.join(" ")}>
          {!connectEnabled && labelField}
          <div className="segmented row" role="group" aria-label="Import kind">
            {(
              [
                ["holdings", "Holdings snapshot"],
                ["transactions", "Trade history"],
              ] as const
            ).map(([value, name]) => (
              <button key={value} type="button" aria-pressed={kind === value} disabled={busy} onClick={() => setKind(value)}>
                {name}
              </button>
            ))}
          </div>
          <p className="muted">{KIND_COLUMNS[kind]}</p>
          {kind === "holdings" && (
            <>
              <details>
                <summary>Map columns from a broker CSV</summary>
                <div className="channel-fields">
                  {HOLDING_COLUMNS.map((target) => (
                    <label key={target} className="stack">
                      {target}
                      <input
                        value={mapping[target] ?? ""}
                        disabled={busy}
                        onChange={(e) => {
                          setMapping({ ...mapping, [target]: e.target.value });
                          showPreview(null);
                        }}
                      />
                    </label>
                  ))}
                </div>
              </details>
              <label className="stack">
                PDF password
                <input
                  type="password"
                  autoComplete="off"
                  value={password}
                  maxLength={MAX_PDF_PASSWORD}
                  placeholder="If the statement is encrypted"
                  disabled={busy}
                  onChange={(e) => setPassword(e.target.value)}
                />
              </label>
            </>
          )}
          <div className="row">
            <button type="button" disabled={busy} onClick={() => void importCsv()}>
              Choose CSV and preview…
            </button>
            {kind === "holdings" && (
              <button type="button" disabled={busy} onClick={() => void importPdf()}>
                Choose statement PDF…
              </button>
            )}
          </div>
          {accounts && (
            <ul className="plain" aria-label="Custody accounts">
              {accounts.map((a) => (
                <li key={a.id} className="settings-row">
                  <div className="stack">
                    <strong>{`Account ${a.display ?? a.id}`}</strong>
                    <span className="muted">{`${a.count ?? 0} securities in this custody account.`}</span>
                  </div>
                  <button type="button" aria-label={`Review account ${a.display ?? a.id}`} disabled={busy} onClick={() => void chooseAccount(a.id)}>
                    Review
                  </button>
                </li>
              ))}
            </ul>
          )}
          {preview && (
            <>
              <PreviewPanel preview={preview} overlap={overlapAck} clear={clearAck} onOverlap={setOverlapAck} onClear={setClearAck} />
              <button
                type="button"
                className="button--primary"
                disabled={busy || !commitAllowed(preview, overlapAck, clearAck)}
                onClick={() => void commit(preview)}
              >
                Commit reviewed import
              </button>
            </>
          )}
        </Block>
      )}

      {connection && (
        <Block title="Disconnect" note={DISCONNECT_NOTE} info={disconnectInfo(broker.broker_id)}>
          <Action
            title="Disconnect account"
            text="The stored credentials are deleted from this computer's credential vault."
            label="Disconnect"
            disabled={busy}
            run={() => void disconnect()}
          />
        </Block>
      )}

      <div className="broker-sheet__receipt" aria-live="polite">
        {busy && !receipt ? <p role="status">{SHEET_TEXTS.working}</p> : <OutcomeNote outcome={receipt} />}
        {refreshFailed && <p className="settings-note settings-note--alert">{SHEET_TEXTS.refreshFailed}</p>}
      </div>
    </Dialog>
  );
}
