// One plugin's sheet: its key, capability checks and research permissions.
import { useState } from "react";
import { THIS_MACHINE } from "../../../shell/platform";
import { ui } from "../../../shell/store";
import { openExternal } from "../../../shared/external";
import { Dialog, Section } from "../../../shared/parts";
import { RssFeeds } from "../RssFeeds";
import { type Plugin, licenceLabel, needsKey, probeText, quotaLine } from "../plugins";
import { connectPlugin, recheckPlugin, updatePlugin, type usePluginActions } from "../api/pluginCalls";
import { probeTime } from "./text";

export type PluginActions = ReturnType<typeof usePluginActions>;

export function DetailSheet({ plugin, actions, onClose }: { plugin: Plugin; actions: PluginActions; onClose(): void }) {
  const [key, setKey] = useState("");
  const busy = actions.busyId === plugin.id;
  const connect = () =>
    void actions
      .act(plugin.id, () => connectPlugin(plugin.id, !!plugin.installed, key.trim()))
      .then((ok) => ok && setKey(""));
  const label = needsKey(plugin) ? (plugin.configured ? "Save key & check" : "Connect & check") : plugin.installed ? "Check connection" : "Connect & check";
  const probes = Object.entries(plugin.probes ?? {});
  return (
    <Dialog title={plugin.name} onClose={onClose} wide>
      <div className="row row--spread">
        <span className="badge">{licenceLabel(plugin)}</span>
        <button type="button" onClick={onClose}>
          Done
        </button>
      </div>
      <p>{plugin.summary}</p>
      <Section title="Account" note={plugin.universe}>
        {plugin.probe_sentence && <p>{plugin.probe_sentence}</p>}
        {needsKey(plugin) && (
          <>
            <input
              type="password"
              autoComplete="off"
              aria-label={plugin.configured ? "Paste a replacement API key" : "Paste your API key"}
              placeholder={plugin.configured ? "Paste a replacement API key" : "Paste your API key"}
              value={key}
              onChange={(e) => setKey(e.target.value)}
            />
            <p className="muted">
              Saved in {THIS_MACHINE}'s credential vault. Sent to {(plugin.hosts ?? []).join(", ")} for authentication.
            </p>
          </>
        )}
        {plugin.auth?.type === "broker" && (
          <button type="button" onClick={() => ui().setSettingsPane("connections")}>
            Open broker connections
          </button>
        )}
        <div className="row">
          {plugin.key_url && (
            <button type="button" className="link" onClick={() => void openExternal(plugin.key_url as string)}>
              Get a key ↗
            </button>
          )}
          {plugin.installed && (
            <button type="button" disabled={busy || !plugin.enabled} onClick={() => void actions.act(plugin.id, () => recheckPlugin(plugin.id))}>
              Recheck
            </button>
          )}
          <button type="button" className="button--primary" disabled={busy} onClick={connect}>
            {label}
          </button>
        </div>
      </Section>
      {probes.length > 0 && (
        <Section title="Capability" note={quotaLine(plugin) ?? undefined}>
          <ul className="plain">
            {probes.map(([kind, probe]) => (
              <li key={kind}>
                {kind} · {probeText(probe)}
                {probe.probed_ts ? <span className="muted"> · Checked {probeTime(probe.probed_ts)}</span> : null}
              </li>
            ))}
          </ul>
        </Section>
      )}
      {plugin.installed && (plugin.tools ?? []).length > 0 && (
        <Section title="Research permissions" note="Approval lasts 15 minutes for the selected research tool.">
          <ul className="settings-rows">
            {(plugin.tools ?? []).map((tool) => {
              const permission = plugin.permissions?.[tool] ?? "needs_approval";
              const approved = (plugin.approved_until?.[tool] ?? 0) * 1000 > Date.now();
              return (
                <li key={tool} className="settings-row">
                  <span className="mono">{tool}</span>
                  {permission === "needs_approval" && (
                    <button
                      type="button"
                      disabled={busy || approved}
                      onClick={() => void actions.act(plugin.id, () => updatePlugin(plugin.id, { approve: tool }))}
                    >
                      {approved ? "Approved" : "Approve 15 min"}
                    </button>
                  )}
                  <select
                    aria-label={`Permission for ${tool}`}
                    value={permission}
                    disabled={busy}
                    onChange={(e) =>
                      void actions.act(plugin.id, () => updatePlugin(plugin.id, { permissions: { [tool]: e.target.value } }))
                    }
                  >
                    <option value="always_allow">Always allow</option>
                    <option value="needs_approval">Needs approval</option>
                    <option value="blocked">Blocked</option>
                  </select>
                </li>
              );
            })}
          </ul>
        </Section>
      )}
      {plugin.id === "rss" && plugin.installed && <RssFeeds />}
      {plugin.license_note && <p className="muted">{plugin.license_note}</p>}
      {busy && <p role="status">Checking account…</p>}
    </Dialog>
  );
}
