// The "Broker accounts" section of Settings → Connections: the connections
// the core keeps, disconnecting one, and the broker search.
import { useEffect, useState } from "react";
import { ConfirmDialog, Dialog, DialogButtons, ErrorText, Section, useConnected } from "../../../shared/parts";
import { BrokerSheet } from "./BrokerSheet";
import { readBrokerDetail, useBrokerSearch, useConnections, useDisconnect } from "./api";
import { availabilityLabel, type Broker, brokerErrorText, type Connection, connectionLine, isConnected, matchCountText, previousCursor } from "./model";

export const SEARCH_DELAY_MS = 200;
const NOTE = "Read-only. Tarn Agent reads holdings and never places an order.";
const INFO =
  "API access and price feeds have separate terms with each broker. New connectors stay marked as previews until they have been verified against a real account. Disconnecting removes the stored credentials and stops the sync; the holdings already imported stay on this computer.";
export const NO_BROKER_TEXT = "No broker connected.";
export const BROKERS_OFFLINE_TEXT = "Start the local engine to browse and connect brokers.";
export const NO_MATCH_TEXT = "No brokers match this search.";
const REGISTRY_NOTE =
  "4,292 registration IDs from SEBI's 4 September 2026 snapshot. Registration does not establish current retail operation or API access.";

function SearchDialog({ onClose, onChoose }: { onClose(): void; onChoose(brokerId: string): void }) {
  const [typed, setTyped] = useState("");
  const [q, setQ] = useState("");
  const [cursor, setCursor] = useState(0);
  const [registry, setRegistry] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => {
      setQ(typed);
      setCursor(0);
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);
  const search = useBrokerSearch(q, cursor, registry);
  const brokers = search.data?.brokers ?? [];
  const next = search.data?.next_cursor;
  return (
    <Dialog title="Add a broker" onClose={onClose}>
      <label className="stack">
        Search by broker, legal name or registration ID
        <input type="search" value={typed} onChange={(e) => setTyped(e.target.value)} />
      </label>
      <label>
        <input
          type="checkbox"
          checked={registry}
          onChange={(e) => {
            setRegistry(e.target.checked);
            setCursor(0);
          }}
        />{" "}
        Include the full registration directory
      </label>
      {registry && <p className="muted">{REGISTRY_NOTE}</p>}
      <ErrorText text={search.error instanceof Error ? search.error.message : null} />
      {search.isSuccess && brokers.length === 0 ? (
        <p className="muted">{NO_MATCH_TEXT}</p>
      ) : (
        <ul className="settings-rows" aria-label="Brokers">
          {brokers.map((b) => (
            <li key={b.broker_id} className="settings-row">
              <button type="button" className="plain-button" onClick={() => onChoose(b.broker_id)}>
                <strong>{b.display_name || b.broker_id}</strong>
                <span className="muted">{availabilityLabel(b)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {search.isSuccess && <p className="muted">{matchCountText(search.data.total ?? brokers.length)}</p>}
      <DialogButtons onCancel={onClose} cancelLabel="Done">
        <button type="button" disabled={cursor === 0} onClick={() => setCursor((c) => previousCursor(c))}>
          Previous
        </button>
        <button type="button" disabled={typeof next !== "number"} onClick={() => typeof next === "number" && setCursor(next)}>
          Next
        </button>
      </DialogButtons>
    </Dialog>
  );
}

export function BrokerAccounts() {
  const connected = useConnected();
  const list = useConnections(connected);
  const disconnecting = useDisconnect();
  const [searching, setSearching] = useState(false);
  const [leaving, setLeaving] = useState<Connection | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sheet, setSheet] = useState<{ broker: Broker; connection: Connection | null } | null>(null);
  /** Reads the broker's detail and opens its sheet, with the connection when there is one. */
  const manage = async (brokerId: string, connection: Connection | null) => {
    setError(null);
    try {
      const detail = await readBrokerDetail(brokerId);
      setSheet({ broker: detail.broker ?? { broker_id: brokerId }, connection });
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : String(reason));
    }
  };
  const disconnect = async (c: Connection) => {
    setLeaving(null);
    setError(null);
    try {
      await disconnecting.mutateAsync(c.connection_id);
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : String(reason));
    }
  };
  const connections = list.data?.connections ?? [];
  return (
    <Section title="Broker accounts" note={NOTE} testId="broker-accounts">
      <p className="muted">{INFO}</p>
      {!connected ? (
        <p className="muted">{BROKERS_OFFLINE_TEXT}</p>
      ) : list.isError ? (
        <ErrorText text={list.error instanceof Error ? list.error.message : null} />
      ) : list.isSuccess && connections.length === 0 ? (
        <p className="muted">{NO_BROKER_TEXT}</p>
      ) : (
        <ul className="settings-rows" aria-label="Broker connections">
          {connections.map((c) => (
            <li key={c.connection_id} className="settings-row" data-on={isConnected(c)}>
              <div className="stack">
                <strong>{c.label || c.broker_id}</strong>
                <span className="muted">{connectionLine(c)}</span>
                {c.last_error && <span role="alert">{brokerErrorText(c.last_error)}</span>}
              </div>
              <button type="button" aria-label={`Manage ${c.label || c.broker_id}`} onClick={() => void manage(c.broker_id ?? "", c)}>
                Manage…
              </button>
              <button type="button" onClick={() => setLeaving(c)}>
                Disconnect
              </button>
            </li>
          ))}
        </ul>
      )}
      <ErrorText text={error} />
      <button type="button" disabled={!connected} onClick={() => setSearching(true)}>
        Add a broker…
      </button>
      {searching && (
        <SearchDialog
          onClose={() => setSearching(false)}
          onChoose={(brokerId) => {
            setSearching(false);
            void manage(brokerId, null);
          }}
        />
      )}
      {sheet && <BrokerSheet broker={sheet.broker} connection={sheet.connection} onClose={() => setSheet(null)} />}
      {leaving && (
        <ConfirmDialog
          title="Disconnect"
          body={`Removes the stored credentials for ${leaving.label || leaving.broker_id}. Holdings already imported stay on this computer.`}
          action="Disconnect"
          onCancel={() => setLeaving(null)}
          onConfirm={() => void disconnect(leaving)}
        />
      )}
    </Section>
  );
}
