// The plugins pane: the marketplace and the installed data sources, their
// keys, capability checks and research permissions, adding one's own OpenAPI
// or MCP source, and the Telegram exports.
import { useState } from "react";
import { THIS_MACHINE } from "../../shell/platform";
import { ui, useUi } from "../../shell/store";
import { useWorkspace } from "../../shell/workspace";
import { RssFeeds } from "./RssFeeds";
import { failureText } from "../../shared/schemas";
import { openExternal } from "../../shared/external";
import type { PluginPreview } from "./api/answers";
import { chatLine, chatName, htmlExportsLine, ocrLine, spaced } from "./api/connections";
import { ConfirmDialog, Dialog, DialogButtons, ErrorText, OutcomeNote, RowMenu, Section, Switch, useActions, useConnected } from "../../shared/parts";
import {
  type AddForm,
  KINDS,
  type Kind,
  type Plugin,
  PreviewFormError,
  defaultMapping,
  emptyAddForm,
  isFailing,
  kindLabel,
  licenceLabel,
  monogram,
  needsKey,
  pluginMatches,
  previewBody,
  previewReady,
  probeText,
  quotaLine,
  withTransport,
} from "./plugins";
import {
  connectPlugin,
  installPlugin,
  previewPlugin,
  recheckPlugin,
  removePlugin,
  updatePlugin,
  usePluginActions,
  useTelegramSet,
  useTelegramState,
} from "./api/pluginCalls";
import { usePlugins } from "./api/reads";

export const PLUGINS_TEXT = {
  offline: "Connect to the local core to manage plugins.",
  emptyInstalled: "Your financial sources belong here.",
  noMatch: "No matching plugins.",
  emptyHint: "Add a provider from Marketplace, or connect your own OpenAPI or read-only MCP source.",
  removeAsk: "Revokes this plugin and removes its saved API key. Sources already recorded in research stay available.",
  foot: "Read-only research. Keys are stored in this computer's credential vault and sent directly to the provider when authenticating.",
} as const;

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
function probeTime(ts: number): string {
  const d = new Date(ts * 1000);
  const h = d.getHours() % 12 || 12;
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()} at ${h}:${String(d.getMinutes()).padStart(2, "0")} ${d.getHours() < 12 ? "AM" : "PM"}`;
}

type PluginActions = ReturnType<typeof usePluginActions>;

function DetailSheet({ plugin, actions, onClose }: { plugin: Plugin; actions: PluginActions; onClose(): void }) {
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

function AddSheet({ onClose, onInstalled }: { onClose(): void; onInstalled(id: string): void }) {
  const [form, setForm] = useState<AddForm>(emptyAddForm);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [review, setReview] = useState<PluginPreview | null>(null);
  const set = (patch: Partial<AddForm>) => setForm((f) => ({ ...f, ...patch }));
  const preview = async () => {
    setError(null);
    let body: Record<string, unknown>;
    try {
      body = previewBody(form);
    } catch (reason) {
      setError(reason instanceof PreviewFormError ? reason.message : failureText(reason));
      return;
    }
    setBusy(true);
    try {
      setReview(await previewPlugin(body));
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };
  const install = async () => {
    if (!review) return;
    setBusy(true);
    setError(null);
    try {
      await installPlugin(review, form.auth !== "none" ? form.key.trim() : undefined);
      onInstalled(review.manifest.id);
    } catch (reason) {
      setError(failureText(reason));
      setBusy(false);
    }
  };
  const licence = { personal: "Personal use", commercial: "Commercial", "public-domain": "Public domain" }[form.license];
  return (
    <Dialog title={review ? "Review your connection" : "Add your financial source"} onClose={onClose} wide>
      {review ? (
        <div className="stack" data-testid="plugin-review">
          <p>
            {form.name.trim() || "Your source"} will supply {form.kind} under your {licence} license.
          </p>
          <h4>Allowed destinations</h4>
          <ul className="plain">
            {(review.hosts ?? []).map((h) => (
              <li key={h} className="mono">
                {h}
              </li>
            ))}
            {(review.routes ?? []).map((r) => (
              <li key={r.id} className="mono">
                {r.method} {r.path} · {r.id}
              </li>
            ))}
          </ul>
          <h4>Available to research</h4>
          <p>{(review.tools ?? []).map((t) => t.replace(/_/g, " ")).join(", ")}</p>
          <p className="muted">
            The first capability check uses {form.probeSymbol.trim() || "RELIANCE"}. Empty or rejected responses keep this data inactive. Budget:{" "}
            {previewBody(form).daily_cap as number} requests per day; repeated requests wait at least five minutes.
          </p>
          <details>
            <summary>Full permission manifest</summary>
            <pre className="diagnostic-text">{JSON.stringify(review.manifest, null, 2)}</pre>
          </details>
          <ErrorText text={error} />
          <div className="row row--spread">
            <button type="button" onClick={() => setReview(null)}>
              Edit
            </button>
            <button type="button" className="button--primary" disabled={busy} onClick={() => void install()}>
              Confirm &amp; connect
            </button>
          </div>
        </div>
      ) : (
        <div className="stack add-form">
          <div className="segmented" role="group" aria-label="Connection">
            <button type="button" aria-pressed={form.transport === "openapi"} onClick={() => setForm((f) => withTransport(f, "openapi"))}>
              OpenAPI · GET
            </button>
            <button type="button" aria-pressed={form.transport === "mcp"} onClick={() => setForm((f) => withTransport(f, "mcp"))}>
              Remote MCP · read-only
            </button>
          </div>
          <label className="stack">
            Source name
            <input value={form.name} onChange={(e) => set({ name: e.target.value })} />
          </label>
          <label className="stack">
            {form.transport === "openapi" ? "Base URL" : "MCP endpoint"}
            <input value={form.url} onChange={(e) => set({ url: e.target.value })} />
          </label>
          <label className="stack">
            Data
            <select value={form.kind} onChange={(e) => set({ kind: e.target.value as Kind, mapping: defaultMapping(e.target.value as Kind) })}>
              {KINDS.map((k) => (
                <option key={k} value={k}>
                  {kindLabel(k)}
                </option>
              ))}
            </select>
          </label>
          <label className="stack">
            License
            <select value={form.license} onChange={(e) => set({ license: e.target.value as AddForm["license"] })}>
              <option value="personal">Personal use</option>
              <option value="commercial">Commercial</option>
              <option value="public-domain">Public domain</option>
            </select>
          </label>
          {form.transport === "openapi" && (
            <label className="stack">
              OpenAPI JSON or YAML
              <textarea rows={4} value={form.spec} onChange={(e) => set({ spec: e.target.value })} />
            </label>
          )}
          <label className="stack">
            Authentication
            <select value={form.auth} onChange={(e) => set({ auth: e.target.value as AddForm["auth"] })}>
              <option value="none">None</option>
              <option value="header">API key header</option>
              <option value="bearer">Bearer token</option>
              {form.transport === "openapi" && <option value="query">API key query</option>}
            </select>
          </label>
          {(form.auth === "header" || form.auth === "query") && (
            <label className="stack">
              Key parameter
              <input value={form.keyName} onChange={(e) => set({ keyName: e.target.value })} />
            </label>
          )}
          {form.auth !== "none" && (
            <label className="stack">
              API key or token
              <input type="password" autoComplete="off" value={form.key} onChange={(e) => set({ key: e.target.value })} />
              <span className="muted">Stored in this computer's credential vault when you confirm.</span>
            </label>
          )}
          <details>
            <summary>Response fields &amp; request inputs</summary>
            <label className="stack">
              Response mapping
              <textarea rows={8} className="mono" value={form.mapping} onChange={(e) => set({ mapping: e.target.value })} />
            </label>
            <label className="stack">
              Input bindings (optional)
              <textarea rows={3} className="mono" value={form.bindings} onChange={(e) => set({ bindings: e.target.value })} />
            </label>
            <label className="stack">
              Operations
              <input value={form.operations} onChange={(e) => set({ operations: e.target.value })} />
            </label>
          </details>
          <div className="row">
            <label className="stack">
              Probe symbol
              <input value={form.probeSymbol} onChange={(e) => set({ probeSymbol: e.target.value })} />
            </label>
            <label className="stack">
              Daily budget
              <input type="number" min={1} max={1000} value={form.dailyCap} onChange={(e) => set({ dailyCap: Number(e.target.value) })} />
            </label>
          </div>
          <ErrorText text={error} />
          <DialogButtons onCancel={onClose}>
            <button type="button" className="button--primary" disabled={!previewReady(form, busy)} onClick={() => void preview()}>
              Preview connection
            </button>
          </DialogButtons>
        </div>
      )}
    </Dialog>
  );
}

function TelegramExports({ connected }: { connected: boolean }) {
  const state = useTelegramState(connected);
  const telegramSet = useTelegramSet();
  const { busy, outcome, run } = useActions();
  const [folder, setFolder] = useState<string | null>(null);
  const [vouching, setVouching] = useState<{ chat_id: string | number; name: string } | null>(null);
  const change = (body: Record<string, unknown>) =>
    run(async () => {
      await telegramSet.mutateAsync(body);
      return null;
    });
  const s = state.data;
  const now = Math.floor(Date.now() / 1000);
  const ocr = s?.ocr === "tesseract";
  return (
    <Section title="Telegram exports" note="Tarnagent never signs in to Telegram. It reads the exports you make." testId="telegram">
      {!connected ? (
        <p className="muted">{PLUGINS_TEXT.offline}</p>
      ) : !s ? (
        <p className="muted">Loading…</p>
      ) : !s.ok ? (
        <p className="error" role="alert">
          Couldn't read the exports: {spaced(s.error ?? "unknown")}.
        </p>
      ) : (
        <>
          {folder === null ? (
            <div className="row row--spread">
              <span className="mono">{s.folder || "No folder set"}</span>
              <button type="button" disabled={busy} onClick={() => setFolder(s.folder ?? "")}>
                Change…
              </button>
            </div>
          ) : (
            <div className="row">
              <input
                aria-label="Export folder"
                placeholder="Folder with your Telegram Desktop exports"
                value={folder}
                onChange={(e) => setFolder(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void change({ folder }).then(() => setFolder(null));
                  if (e.key === "Escape") {
                    e.preventDefault();
                    e.stopPropagation();
                    setFolder(null);
                  }
                }}
              />
              <button type="button" onClick={() => void change({ folder }).then(() => setFolder(null))}>
                Save
              </button>
              <button type="button" onClick={() => setFolder(null)}>
                Cancel
              </button>
            </div>
          )}
          {s.folder_missing && <p className="settings-notice">This folder wasn't found. Export a chat into it, or choose the folder your exports are in.</p>}
          <ul className="settings-rows">
            {(s.chats ?? []).map((chat) => (
              <li key={String(chat.chat_id)} className="settings-row">
                <div className="stack">
                  <strong>{chatName(chat)}</strong>
                  <span className="muted">{chatLine(chat, now, ocr)}</span>
                </div>
                <span className="muted">Use in research</span>
                <Switch
                  label={`Use in research: ${chatName(chat)}`}
                  on={chat.enabled === true}
                  disabled={busy}
                  onChange={(on) => void change({ chats: [{ chat_id: chat.chat_id, enabled: on }] })}
                />
                <span className="muted">I vouch for this group</span>
                <Switch
                  label={`I vouch for this group: ${chatName(chat)}`}
                  on={chat.vouched === true}
                  disabled={busy}
                  onChange={(on) =>
                    on ? setVouching({ chat_id: chat.chat_id, name: chatName(chat) }) : void change({ chats: [{ chat_id: chat.chat_id, vouched: false }] })
                  }
                />
              </li>
            ))}
          </ul>
          {(s.html_exports ?? 0) > 0 && <p className="settings-notice">{htmlExportsLine(s.html_exports ?? 0)}</p>}
          <details>
            <summary>How to export</summary>
            <ol>
              <li>In Telegram Desktop, open the group's ⋯ menu → Export chat history.</li>
              <li>Set Format to JSON, turn Photos on, and set From to 3 days ago.</li>
              <li>Click Export. It takes about 30 seconds per group.</li>
            </ol>
          </details>
          <p className="muted">{ocrLine(s.ocr)}</p>
          {(s.gaps ?? []).length > 0 && (
            <ul className="plain muted">
              {(s.gaps ?? []).map((g) => (
                <li key={g}>{g}</li>
              ))}
            </ul>
          )}
        </>
      )}
      <OutcomeNote outcome={outcome} />
      {vouching && (
        <ConfirmDialog
          title={`Vouch for ${vouching.name}?`}
          body="Posts from this group will count as evidence, like a news article. You take responsibility for its accuracy."
          action="Confirm"
          tone="primary"
          onCancel={() => setVouching(null)}
          onConfirm={() => {
            const chat = vouching;
            setVouching(null);
            void change({ chats: [{ chat_id: chat.chat_id, vouched: true }] });
          }}
        />
      )}
    </Section>
  );
}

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
        <p className="settings-note settings-note--alert" role="alert">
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
                <button type="button" className="plain-button stack" onClick={() => setSelected(p.id)}>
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
                    { label: "Account & permissions…", run: () => setDetail(p.id) },
                    ...(p.key_url ? [{ label: "Get a key ↗", run: () => void openExternal(p.key_url as string) }] : []),
                    { label: "Recheck capability", disabled: busy, run: () => void actions.act(p.id, () => recheckPlugin(p.id)) },
                    { label: "Remove plugin", disabled: busy, run: () => setRemoving(p) },
                  ]}
                />
              </li>
            );
          })}
        </ul>
      ) : (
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
                <button type="button" aria-label={`${p.installed ? "Manage" : "Add"} ${p.name}`} onClick={() => setDetail(p.id)}>
                  {p.installed ? "Manage" : "Add"}
                </button>
              </div>
            </article>
          ))}
        </div>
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
