// The messaging section: the channels this build knows, and any others the
// core reports.
import { useState } from "react";
import { THIS_MACHINE } from "../../../shell/platform";
import { ConfirmDialog, OutcomeNote, RowMenu, Section, Switch, useActions } from "../../../shared/parts";
import {
  CHANNELS,
  type Channel,
  type ChannelEntry,
  GATEWAY_KEYS,
  channelDetail,
  channelKeys,
  channelMarked,
  channelOn,
  unknownChannels,
} from "../api/connections";
import { useSecretStatus } from "../api/reads";
import { GATEWAY_STALE, reloadGateway, removeChannel, switchChannel, useGatewayChannels } from "../api/connectionCalls";
import { ChannelSheet } from "./ChannelSheet";

export function Messaging({ connected }: { connected: boolean }) {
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
