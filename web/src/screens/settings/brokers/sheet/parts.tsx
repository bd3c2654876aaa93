// The setup sheet's building blocks: a titled block, an action row and a
// labelled switch.
import type { ReactNode } from "react";
import { Switch } from "../../../../shared/parts";

export function Block({ title, note, info, children }: { title: string; note?: string | null; info?: string | null; children?: ReactNode }) {
  return (
    <section className="broker-sheet__block" aria-label={title}>
      <h3>{title}</h3>
      {note && <p className="muted">{note}</p>}
      {info && <p className="muted broker-sheet__info">{info}</p>}
      {children}
    </section>
  );
}

export function Action({ title, text, label, disabled, run }: { title: string; text: string; label: string; disabled: boolean; run(): void }) {
  return (
    <div className="settings-row">
      <div className="stack">
        <strong>{title}</strong>
        <span className="muted">{text}</span>
      </div>
      <button type="button" aria-label={`${label}: ${title}`} disabled={disabled} onClick={run}>
        {label}
      </button>
    </div>
  );
}

export function Toggle({ label, on, disabled, onChange }: { label: string; on: boolean; disabled?: boolean; onChange(on: boolean): void }) {
  return (
    <div className="row">
      <Switch label={label} on={on} disabled={disabled} onChange={onChange} />
      <span>{label}</span>
    </div>
  );
}
