// The two ways the pane lists plugins: compact rows for the installed ones,
// cards for the marketplace.
import { openExternal } from "../../../shared/external";
import { RowMenu, Switch } from "../../../shared/parts";
import { type Plugin, isFailing, licenceLabel, monogram, quotaLine } from "../plugins";
import { recheckPlugin } from "../api/pluginCalls";
import type { PluginActions } from "./DetailSheet";

type ListProps = {
  shown: readonly Plugin[];
  actions: PluginActions;
  toggle(p: Plugin, on: boolean): void;
  onDetail(id: string): void;
};

export function InstalledRows({
  shown,
  actions,
  toggle,
  onDetail,
  selected,
  onSelect,
  onRemove,
}: ListProps & { selected: string | null; onSelect(id: string): void; onRemove(p: Plugin): void }) {
  return (
    <ul className="settings-rows">
      {shown.map((p) => {
        const quota = quotaLine(p);
        const busy = actions.busyId === p.id;
        return (
          <li
            key={p.id}
            className={`settings-row${isFailing(p) ? " settings-row--marked" : ""}${selected === p.id ? " settings-row--selected" : ""}`}
            data-plugin={p.id}
            aria-current={selected === p.id ? "true" : undefined}
          >
            <button type="button" className="plain-button stack" onClick={() => onSelect(p.id)}>
              <strong>{p.name}</strong>
              <span className="muted">
                {p.probe_sentence ?? ""}
                {quota ? ` · ${quota}` : ""}
              </span>
            </button>
            <span className="badge">{licenceLabel(p)}</span>
            <Switch label={`Enable ${p.name}`} on={p.enabled === true} disabled={busy} onChange={(on) => toggle(p, on)} />
            <RowMenu
              label={`${p.name} actions`}
              items={[
                { label: "Account & permissions…", run: () => onDetail(p.id) },
                ...(p.key_url ? [{ label: "Get a key ↗", run: () => void openExternal(p.key_url as string) }] : []),
                { label: "Recheck capability", disabled: busy, run: () => void actions.act(p.id, () => recheckPlugin(p.id)) },
                { label: "Remove plugin", disabled: busy, run: () => onRemove(p) },
              ]}
            />
          </li>
        );
      })}
    </ul>
  );
}

export function MarketCards({ shown, actions, toggle, onDetail }: ListProps) {
  return (
    <div className="plugin-cards">
      {shown.map((p) => (
        <article key={p.id} className="plugin-card" data-plugin={p.id}>
          <span className="monogram" aria-hidden="true">
            {monogram(p)}
          </span>
          <h4>{p.name}</h4>
          <span className="badge">{licenceLabel(p)}</span>
          <p>{p.summary}</p>
          <p className="muted">{(p.kinds ?? []).join(" · ")}</p>
          <p className="muted">{p.installed ? (p.probe_sentence ?? "") : p.universe}</p>
          <div className="row">
            {p.installed && (
              <Switch label={`Enable ${p.name}`} on={p.enabled === true} disabled={actions.busyId === p.id} onChange={(on) => toggle(p, on)} />
            )}
            <button type="button" aria-label={`${p.installed ? "Manage" : "Add"} ${p.name}`} onClick={() => onDetail(p.id)}>
              {p.installed ? "Manage" : "Add"}
            </button>
          </div>
        </article>
      ))}
    </div>
  );
}
