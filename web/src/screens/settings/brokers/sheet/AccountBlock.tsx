// A connected API account: reconnecting from the vault, syncing holdings or
// today's trades (followed until the core settles), and market data.
import { SHEET_TEXTS } from "../model";
import { Action, Block, Toggle } from "./parts";
import type { SheetFlow } from "./useSheetFlow";

export function AccountBlock({ flow }: { flow: SheetFlow }) {
  const { state, dispatch } = flow;
  const { broker, connection, busy } = state;
  const caps = broker.capabilities ?? {};
  return (
    <Block title="This account" note={connection?.account_display || SHEET_TEXTS.notVerifiedYet}>
      <Action
        title="Reconnect from vault"
        text="Re-verifies with the credentials already stored on this computer."
        label="Reconnect"
        disabled={busy}
        run={() => void flow.connect(true, false)}
      />
      <Action title="Sync holdings" text="Reads the current holdings and replaces this account's snapshot." label="Sync" disabled={busy} run={() => void flow.sync("holdings")} />
      <Toggle
        label="Confirm clearing holdings if the verified account is empty"
        on={state.confirmEmpty}
        disabled={busy}
        onChange={(on) => dispatch({ type: "switched", field: "confirmEmpty", on })}
      />
      {broker.broker_id === "zerodha" && (
        <>
          <Action
            title="Use this account for market data"
            text="Quotes are independent of holdings and need the paid Connect plan."
            label="Use"
            disabled={busy}
            run={() => void flow.marketData(true)}
          />
          <Action
            title="Use legacy market-data settings"
            text="Falls back to the provider keys configured in Settings → Keys."
            label="Revert"
            disabled={busy}
            run={() => void flow.marketData(false)}
          />
        </>
      )}
      {caps.transactions === "today_only" && (
        <Action
          title="Sync today's trades"
          text="The API supplies today's trades. Previously imported history stays on this device."
          label="Sync"
          disabled={busy}
          run={() => void flow.sync("transactions")}
        />
      )}
    </Block>
  );
}
