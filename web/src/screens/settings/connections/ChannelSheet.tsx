// One messaging channel's settings sheet: its tokens and ids, saved to the
// gateway and then the channels restarted.
import { useEffect, useRef, useState } from "react";
import { Dialog, DialogButtons, OutcomeNote, useActions } from "../../../shared/parts";
import type { Channel } from "../api/connections";
import { GATEWAY_STALE, reloadGateway, saveChannel, useGatewayValues } from "../api/connectionCalls";

export function ChannelSheet({ channel, connected, onClose, onSaved }: { channel: Channel; connected: boolean; onClose(): void; onSaved(text: string): void }) {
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
