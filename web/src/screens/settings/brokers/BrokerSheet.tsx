// A broker's setup sheet: its access terms and capabilities, connecting an
// account read-only through the host, syncing, market data, reviewed
// imports and disconnecting. One action runs at a time; after each, every
// read it may have changed is marked stale and the sheet's connection and
// broker are read again. A chosen statement PDF and its password stay in
// the sheet only, and are dropped on close, after 180 s and when the
// import kind changes. The flow's rules are in sheet/machine.ts.
import "./brokers.css";
import { Dialog, OutcomeNote } from "../../../shared/parts";
import { type Broker, type Connection, DEVICE, IMPORT_CSV_ACTION, SHEET_TEXTS } from "./model";
import { AccountBlock } from "./sheet/AccountBlock";
import { ConnectBlock } from "./sheet/ConnectBlock";
import { ImportBlock } from "./sheet/ImportBlock";
import { AccessBlock, CapabilitiesBlock, SheetHead } from "./sheet/Overview";
import { Action, Block } from "./sheet/parts";
import { useSheetFlow } from "./sheet/useSheetFlow";

const DISCONNECT_NOTE = "Removes the local session. Your holdings and history stay on this device.";
const disconnectInfo = (brokerId: string) =>
  brokerId === "zerodha"
    ? `Disconnecting logs the Zerodha session out, then deletes the stored credentials on ${DEVICE}.`
    : `Disconnecting deletes the stored credentials on ${DEVICE}. This broker's session stays active until you revoke it in the broker's portal.`;

export function BrokerSheet({ broker: initialBroker, connection: initialConnection, onClose }: { broker: Broker; connection: Connection | null; onClose(): void }) {
  const flow = useSheetFlow(initialBroker, initialConnection, onClose);
  const { broker, connection, busy, receipt, refreshFailed } = flow.state;
  const isImport = connection?.connection_kind === "import";
  const connectEnabled = broker.connect_enabled === true;
  const canImport = (broker.available_actions ?? []).includes(IMPORT_CSV_ACTION) && (!connection || isImport);

  return (
    <Dialog title={broker.display_name || broker.broker_id} onClose={flow.close} className="broker-sheet">
      <SheetHead broker={broker} connection={connection} onDone={flow.close} />
      <AccessBlock broker={broker} />
      {!isImport && <CapabilitiesBlock broker={broker} />}
      {connectEnabled && !isImport && <ConnectBlock flow={flow} />}
      {connection?.connection_kind === "api" && connectEnabled && <AccountBlock flow={flow} />}
      {canImport && <ImportBlock flow={flow} withLabel={!connectEnabled} />}
      {connection && (
        <Block title="Disconnect" note={DISCONNECT_NOTE} info={disconnectInfo(broker.broker_id)}>
          <Action
            title="Disconnect account"
            text="The stored credentials are deleted from this computer's credential vault."
            label="Disconnect"
            disabled={busy}
            run={() => void flow.disconnect()}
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
