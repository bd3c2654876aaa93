// The Kite row: its state, pausing, verifying and disconnecting.
import { useState } from "react";
import { KEY_PAGES } from "../../../config/product";
import { openExternal } from "../../../shared/external";
import { ConfirmDialog, OutcomeNote, RowMenu, Section, Switch, useActions } from "../../../shared/parts";
import { KITE_KEY, KITE_SECRET, KITE_TOKEN, type KiteFacts, kiteRow } from "../api/connections";
import { useSecretStatus } from "../api/reads";
import { KITE_STALE, disconnectKiteNow, pauseKite, useKiteStatusRow, verifyKite } from "../api/connectionCalls";
import { KiteSheet } from "./KiteSheet";

const KITE_NAMES = [KITE_KEY, KITE_SECRET, KITE_TOKEN] as const;

export function Kite({ connected }: { connected: boolean }) {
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
