// The connections pane: broker accounts (a slot filled later), the holdings
// file, Zerodha Kite and the messaging gateway. Every connection is read-only.
import { useConnected } from "../../shared/parts";
import { BrokerAccounts } from "./brokers/BrokerAccounts";
import { HoldingsFile } from "./connections/HoldingsFile";
import { Kite } from "./connections/Kite";
import { Messaging } from "./connections/Messaging";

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
