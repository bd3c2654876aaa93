// The connections pane: broker accounts (a slot filled later), the holdings
// file, Zerodha Kite and the messaging gateway. Every connection is read-only.
import { useEffect, useRef, useState } from "react";
import { KEY_PAGES } from "../../config/product";
import { THIS_MACHINE } from "../../shell/platform";
import { nextRequestId } from "../../shell/requestIds";
import { failureText } from "../../shared/schemas";
import { openExternal } from "../../shared/external";
import {
  CHANNELS,
  CSV_ERRORS,
  type Channel,
  type ChannelEntry,
  GATEWAY_KEYS,
  KITE_ID_MAX,
  KITE_KEY,
  KITE_REDIRECT,
  KITE_SECRET,
  KITE_TOKEN,
  type KiteFacts,
  channelDetail,
  channelKeys,
  channelMarked,
  channelOn,
  holdingsLine,
  importGate,
  importOutcome,
  kiteLoginEnabled,
  kiteOutcome,
  kiteRow,
  unknownChannels,
} from "./api/connections";
import { ConfirmDialog, Dialog, DialogButtons, ErrorText, OutcomeNote, RowMenu, Section, Switch, useActions, useConnected } from "../../shared/parts";
import { KEYS, useSecretStatus } from "./api/reads";
import {
  GATEWAY_STALE,
  KITE_STALE,
  type KiteCommand,
  cancelBrokerLogin,
  chooseCsvFile,
  disconnectKiteNow,
  importHoldingsCsv,
  pauseKite,
  useGatewayChannels,
  useGatewayValues,
  useKiteCommand,
  useKiteStatusRow,
  usePortfolioReads,
  verifyKite,
  reloadGateway,
  removeChannel,
  saveChannel,
  switchChannel,
} from "./api/connectionCalls";
import { ManualReviewPanel } from "../../shared/manualReview/ManualReviewPanel";
import { BrokerAccounts } from "./brokers/BrokerAccounts";

const KITE_NAMES = [KITE_KEY, KITE_SECRET, KITE_TOKEN] as const;

// Holdings file -------------------------------------------------------------------

function CsvSheet({ onClose, reviewLoaded, reviewRequired }: { onClose(): void; reviewLoaded: boolean; reviewRequired: boolean }) {
  const [file, setFile] = useState<{ name: string; text: string } | null>(null);
  const [pasted, setPasted] = useState("");
  const [fileError, setFileError] = useState<string | null>(null);
  const { busy, outcome, run } = useActions([KEYS.portfolio]);
  const choose = async () => {
    setFileError(null);
    try {
      const answer = await chooseCsvFile();
      if (!answer) return;
      if ("error" in answer) {
        setFile(null);
        setFileError(CSV_ERRORS[answer.error] ?? answer.error);
      } else setFile(answer);
    } catch (reason) {
      setFileError(failureText(reason));
    }
  };
  const doImport = () =>
    run(async () => {
      return importOutcome(await importHoldingsCsv(file?.text ?? pasted));
    });
  return (
    <Dialog title="Import holdings (CSV)" onClose={onClose} wide>
      <p className="muted">Header: symbol, exchange, qty, avg_cost, currency. Replaces the manual holdings.</p>
      <ManualReviewPanel />
      <button type="button" onClick={() => void choose()}>
        Choose CSV file…
      </button>
      <ErrorText text={fileError} />
      {file && (
        <div className="stack">
          <span className="muted">PREVIEW · {file.name}</span>
          <pre className="diagnostic-text">{file.text.slice(0, 400)}</pre>
        </div>
      )}
      <label className="stack">
        CSV text
        <textarea rows={5} value={pasted} onChange={(e) => setPasted(e.target.value)} />
      </label>
      <OutcomeNote outcome={outcome} />
      <DialogButtons onCancel={onClose}>
        <button
          type="button"
          className="button--primary"
          disabled={!importGate({ importing: busy, reviewLoaded, reviewRequired, file: file?.text ?? null, pasted })}
          onClick={() => void doImport()}
        >
          Import
        </button>
      </DialogButtons>
    </Dialog>
  );
}

function HoldingsFile({ connected }: { connected: boolean }) {
  const { state, review } = usePortfolioReads(connected);
  const [open, setOpen] = useState(false);
  const manual = (state.data?.holdings ?? []).filter((h) => h.venue === "manual" || h.source === "manual").length;
  const detail = !connected ? "Core offline" : manual > 0 ? holdingsLine(manual) : "Not set up";
  return (
    <Section title="Holdings file" note="A CSV of what you hold, for anything a broker connection cannot reach." testId="holdings-file">
      <div className="settings-row">
        <div className="stack">
          <strong>Manual (CSV)</strong>
          <span className="muted">{detail}</span>
        </div>
        <button type="button" disabled={!connected} onClick={() => setOpen(true)}>
          {manual > 0 ? "Replace CSV…" : "Import CSV…"}
        </button>
      </div>
      {open && <CsvSheet onClose={() => setOpen(false)} reviewLoaded={review.isSuccess} reviewRequired={review.data?.required === true} />}
    </Section>
  );
}

// Zerodha Kite ------------------------------------------------------------------


function KiteSheet({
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
      {message && (
        <p className={message.ok ? "settings-note" : "settings-note settings-note--alert"} role={message.ok ? "status" : "alert"}>
          {message.text}
        </p>
      )}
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

function Kite({ connected }: { connected: boolean }) {
  const secrets = useSecretStatus("portfolio", KITE_NAMES).data;
  const status = useKiteStatusRow();
  const { busy, outcome, setOutcome, run } = useActions(KITE_STALE);
  const [sheet, setSheet] = useState(false);
  const [asking, setAsking] = useState(false);
  const facts: KiteFacts = {
    keyStored: secrets?.[KITE_KEY]?.present === true,
    secretStored: secrets?.[KITE_SECRET]?.present === true,
    keyEnabled: secrets?.[KITE_KEY]?.enabled !== false,
    connected: status.data?.connected === true,
    fresh: status.data?.fresh === true,
    pinned: status.data?.pinned ?? null,
  };
  const row = kiteRow(facts);
  const credentials = facts.keyStored || facts.secretStored;
  const pause = (on: boolean) =>
    run(async () => {
      await pauseKite(on);
      return null;
    });
  return (
    <Section title="Brokers" testId="kite">
      <div className={`settings-row${row.marked ? " settings-row--marked" : ""}`}>
        <span className="badge">KITE</span>
        <div className="stack">
          <strong>Zerodha Kite</strong>
          <span className="muted" data-testid="kite-detail">
            {/* Nothing is claimed until the vault has said what it holds. */}
            {secrets === undefined ? "" : row.detail}
          </span>
        </div>
        {credentials && <Switch label="Zerodha Kite" on={facts.keyEnabled} disabled={!connected || busy} onChange={(on) => void pause(on)} />}
        <RowMenu
          label="Zerodha Kite actions"
          items={[
            { label: credentials ? "Update credentials…" : "Connect…", disabled: !connected, run: () => setSheet(true) },
            { label: "Get a key ↗", run: () => void openExternal(KEY_PAGES.kite) },
            {
              label: "Verify now",
              disabled: !connected || busy,
              run: () =>
                void run(async () => {
                  const data = await verifyKite();
                  return data.ok ? "Zerodha Kite verified — read-only." : { ok: false, text: data.detail || "Kite sync failed" };
                }),
            },
            ...(credentials ? [{ label: "Disconnect", disabled: !connected || busy, run: () => setAsking(true) }] : []),
          ]}
        />
      </div>
      <OutcomeNote outcome={outcome} />
      {sheet && <KiteSheet facts={facts} tokenStored={secrets?.[KITE_TOKEN]?.present === true} onClose={() => setSheet(false)} onNote={(ok, text) => setOutcome({ ok, text })} />}
      {asking && (
        <ConfirmDialog
          title="Disconnect Zerodha Kite?"
          body="Removes the Zerodha Kite credentials from this computer. Your holdings stay; they stop syncing."
          action="Disconnect"
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void run(async () => {
              const failed = await disconnectKiteNow(facts);
              if (failed) throw failed;
              return "Zerodha Kite disconnected.";
            });
          }}
        />
      )}
    </Section>
  );
}

// Messaging ---------------------------------------------------------------------------

function ChannelSheet({ channel, connected, onClose, onSaved }: { channel: Channel; connected: boolean; onClose(): void; onSaved(text: string): void }) {
  const values = useGatewayValues();
  const [typed, setTyped] = useState<Record<string, string>>({});
  const filled = useRef(false);
  useEffect(() => {
    if (!values.data || filled.current) return;
    filled.current = true;
    const initial: Record<string, string> = {};
    for (const f of channel.fields) if (!f.secret && values.data[f.key] !== undefined) initial[f.key] = values.data[f.key] as string;
    setTyped(initial);
  }, [values.data, channel]);
  const flag = values.data?.[channel.enable] ?? "1";
  const { busy, outcome, run } = useActions(GATEWAY_STALE);
  const save = () =>
    run(async () => {
      await saveChannel(channel, flag, typed);
      await reloadGateway();
      setTyped((t) => Object.fromEntries(Object.entries(t).filter(([k]) => !channel.fields.find((f) => f.key === k)?.secret)));
      onSaved(`${channel.title} saved — channels restarted.`);
      onClose();
      return null;
    });
  return (
    <Dialog title={channel.title} onClose={onClose} wide>
      {values.isError && (
        <div className="row">
          <p className="error" role="alert">
            Saved settings could not be read. Retry before saving.
          </p>
          <button type="button" onClick={() => void values.refetch()}>
            Retry settings
          </button>
        </div>
      )}
      <div className="channel-fields">
        {channel.fields.map((f) => (
          <label key={f.key} className="stack">
            {f.label}
            <input
              type={f.secret ? "password" : "text"}
              autoComplete="off"
              placeholder={f.placeholder}
              value={typed[f.key] ?? ""}
              onChange={(e) => setTyped((t) => ({ ...t, [f.key]: e.target.value }))}
            />
          </label>
        ))}
      </div>
      <p className="muted">{channel.footnote}</p>
      <OutcomeNote outcome={outcome} />
      <DialogButtons onCancel={onClose}>
        <button type="button" className="button--primary" disabled={busy || !connected || !values.isSuccess} onClick={() => void save()}>
          {flag === "0" ? "Save settings" : "Save & connect"}
        </button>
      </DialogButtons>
    </Dialog>
  );
}

function Messaging({ connected }: { connected: boolean }) {
  const secrets = useSecretStatus("gateway", GATEWAY_KEYS).data;
  const state = useGatewayChannels(connected);
  const { busy, outcome, setOutcome, run } = useActions(GATEWAY_STALE);
  const [sheet, setSheet] = useState<Channel | null>(null);
  const [deleting, setDeleting] = useState<Channel | null>(null);
  const entries: ChannelEntry[] = state.data ?? [];
  const toggle = (c: Channel, on: boolean) =>
    run(async () => {
      await switchChannel(c, on);
      try {
        await reloadGateway();
      } catch {
        return { ok: false, text: "Could not reach the gateway." };
      }
      return `${c.title} ${on ? "on." : "off."}`;
    });
  const remove = (c: Channel) =>
    run(async () => {
      setDeleting(null);
      const failed = await removeChannel(c);
      if (failed) throw failed;
      return `${c.title} deleted.`;
    });
  const unknown = unknownChannels(entries);
  return (
    <Section title="Messaging" note="Chat with Tarn Agent from anywhere — same brain as this app. Only your own id is ever answered." testId="messaging">
      <ul className="settings-rows">
        {CHANNELS.map((c) => {
          const entry = entries.find((e) => e.channel.toLowerCase() === c.id);
          const anyStored = channelKeys(c).some((k) => secrets?.[k]?.present);
          const on = channelOn(entry, secrets?.[c.enable]?.present === true);
          return (
            <li key={c.id} className={`settings-row${channelMarked(entry, on) && anyStored ? " settings-row--marked" : ""}`} data-channel={c.id}>
              <div className="stack">
                <strong>{c.title}</strong>
                <span className="muted">{channelDetail(entry, on && anyStored)}</span>
              </div>
              {anyStored && <Switch label={c.title} on={on} disabled={!connected || busy} onChange={(next) => void toggle(c, next)} />}
              <RowMenu
                label={`${c.title} actions`}
                items={[
                  { label: anyStored ? "Edit tokens…" : "Set up…", disabled: !connected, run: () => setSheet(c) },
                  ...(anyStored ? [{ label: "Delete", disabled: !connected || busy, run: () => setDeleting(c) }] : []),
                ]}
              />
            </li>
          );
        })}
      </ul>
      {unknown.length > 0 && (
        <>
          <h4>Reported by the core — not in this build</h4>
          <ul className="settings-rows">
            {unknown.map((e) => (
              <li key={e.channel} className="settings-row" data-channel={e.channel}>
                <div className="stack">
                  <strong>{e.channel}</strong>
                  <span className="muted">{channelDetail(e, e.enabled === true)}</span>
                </div>
                <span className="badge">read-only</span>
              </li>
            ))}
          </ul>
        </>
      )}
      <OutcomeNote outcome={outcome} />
      {sheet && (
        <ChannelSheet channel={sheet} connected={connected} onClose={() => setSheet(null)} onSaved={(text) => setOutcome({ ok: true, text })} />
      )}
      {deleting && (
        <ConfirmDialog
          title={`Delete ${deleting.title}?`}
          body={`Removes the ${deleting.title} tokens from ${THIS_MACHINE} and from the running gateway.`}
          action="Delete"
          onCancel={() => setDeleting(null)}
          onConfirm={() => void remove(deleting)}
        />
      )}
    </Section>
  );
}

export function ConnectionsPane() {
  const connected = useConnected();
  return (
    <div className="pane">
      <BrokerAccounts />
      <HoldingsFile connected={connected} />
      <Kite connected={connected} />
      <Messaging connected={connected} />
    </div>
  );
}
