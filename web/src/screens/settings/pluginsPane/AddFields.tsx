// The form for one's own OpenAPI or read-only MCP source.
import { DialogButtons, ErrorText } from "../../../shared/parts";
import { type AddForm, KINDS, type Kind, defaultMapping, kindLabel, previewReady } from "../plugins";
import type { AddSource } from "./useAddSource";

export function AddFields({ flow, onCancel }: { flow: AddSource; onCancel(): void }) {
  const { form, set, setTransport, busy, error, preview } = flow;
  // The action row is the dialog's own child, beside the fields: the dialog
  // keeps it at its foot in view while the fields scroll.
  return (
    <>
      <div className="stack">
        <div className="segmented" role="group" aria-label="Connection">
          <button type="button" aria-pressed={form.transport === "openapi"} onClick={() => setTransport("openapi")}>
            OpenAPI · GET
          </button>
          <button type="button" aria-pressed={form.transport === "mcp"} onClick={() => setTransport("mcp")}>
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
      </div>
      <DialogButtons onCancel={onCancel}>
        <button type="button" className="button--primary" disabled={!previewReady(form, busy)} onClick={() => void preview()}>
          Preview connection
        </button>
      </DialogButtons>
    </>
  );
}
