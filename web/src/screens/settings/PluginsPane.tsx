// The plugins pane: the marketplace and the installed data sources, their
// keys, capability checks and research permissions, adding one's own OpenAPI
// or MCP source, and the Telegram exports.
import { useState } from "react";
import { useUi } from "../../shell/store";
import { useWorkspace } from "../../shell/workspace";
import { ConfirmDialog, useConnected } from "../../shared/parts";
import { useShownWhenSaid } from "../../shared/kit/reveal";
import { KINDS, type Plugin, kindLabel, needsKey, pluginMatches } from "./plugins";
import { removePlugin, updatePlugin, usePluginActions } from "./api/pluginCalls";
import { usePlugins } from "./api/reads";
import { AddSheet } from "./pluginsPane/AddSheet";
import { DetailSheet } from "./pluginsPane/DetailSheet";
import { InstalledRows, MarketCards } from "./pluginsPane/PluginList";
import { TelegramExports } from "./pluginsPane/TelegramExports";
import { PLUGINS_TEXT } from "./pluginsPane/text";

export { PLUGINS_TEXT };

export function PluginsPane() {
  const connected = useConnected();
  const plugins = usePlugins();
  const rearmError = useUi((s) => s.pluginRearmError);
  const [installedOnly, setInstalledOnly] = useWorkspace<boolean>("plugins:installedOnly", false);
  const [selected, setSelected] = useWorkspace<string | null>("plugins:selected", null);
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState<string | null>(null);
  const [detail, setDetail] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const actions = usePluginActions();
  const all = plugins.data ?? [];
  const installedCount = all.filter((p) => p.installed).length;
  const shown = all.filter((p) => (!installedOnly || p.installed) && pluginMatches(p, query, kind));
  const error = actions.error ?? rearmError;
  const errorRef = useShownWhenSaid<HTMLParagraphElement>(error);
  const detailPlugin = all.find((p) => p.id === detail) ?? null;
  const toggle = (p: Plugin, on: boolean) => void actions.act(p.id, () => updatePlugin(p.id, { enabled: on }));
  const [removing, setRemoving] = useState<Plugin | null>(null);
  return (
    <div className="pane" data-testid="plugins-pane">
      <div className="row row--spread">
        <div className="segmented" role="group" aria-label="Plugins view">
          <button type="button" aria-pressed={!installedOnly} onClick={() => setInstalledOnly(false)}>
            Marketplace
          </button>
          <button type="button" aria-pressed={installedOnly} onClick={() => setInstalledOnly(true)}>
            Installed ({installedCount})
          </button>
        </div>
        <button type="button" disabled={!connected} onClick={() => setAdding(true)}>
          Add yours…
        </button>
      </div>
      <input type="search" aria-label="Search plugins" placeholder="Search plugins" value={query} onChange={(e) => setQuery(e.target.value)} />
      <div className="row chips" role="group" aria-label="Kinds">
        <button type="button" aria-pressed={kind === null} onClick={() => setKind(null)}>
          All
        </button>
        {KINDS.map((k) => (
          <button key={k} type="button" aria-pressed={kind === k} onClick={() => setKind(k)}>
            {kindLabel(k)}
          </button>
        ))}
      </div>
      {error && (
        <p ref={errorRef} className="settings-note settings-note--alert" role="alert">
          {error}
        </p>
      )}
      {!connected ? (
        <p className="muted">{PLUGINS_TEXT.offline}</p>
      ) : plugins.isPending ? (
        <p className="muted">Loading plugins…</p>
      ) : shown.length === 0 ? (
        <div className="empty">
          <p>{installedOnly && query === "" && kind === null ? PLUGINS_TEXT.emptyInstalled : PLUGINS_TEXT.noMatch}</p>
          <p className="muted">{PLUGINS_TEXT.emptyHint}</p>
          <button
            type="button"
            onClick={() => {
              setQuery("");
              setKind(null);
              setInstalledOnly(false);
            }}
          >
            Browse Marketplace
          </button>
        </div>
      ) : installedOnly ? (
        <InstalledRows
          shown={shown}
          actions={actions}
          toggle={toggle}
          onDetail={setDetail}
          selected={selected}
          onSelect={setSelected}
          onRemove={setRemoving}
        />
      ) : (
        <MarketCards shown={shown} actions={actions} toggle={toggle} onDetail={setDetail} />
      )}
      <TelegramExports connected={connected} />
      <p className="muted">{PLUGINS_TEXT.foot}</p>
      {detailPlugin && <DetailSheet plugin={detailPlugin} actions={actions} onClose={() => setDetail(null)} />}
      {adding && (
        <AddSheet
          onClose={() => setAdding(false)}
          onInstalled={(id) => {
            void plugins.refetch();
            setInstalledOnly(true);
            setSelected(id);
            setAdding(false);
          }}
        />
      )}
      {removing && (
        <ConfirmDialog
          title={`Remove ${removing.name}?`}
          body={PLUGINS_TEXT.removeAsk}
          action="Remove plugin"
          onCancel={() => setRemoving(null)}
          onConfirm={() => {
            const p = removing;
            setRemoving(null);
            void actions.act(p.id, () => removePlugin(p.id, needsKey(p)));
          }}
        />
      )}
    </div>
  );
}
