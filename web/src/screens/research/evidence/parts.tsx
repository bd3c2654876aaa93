// Small pieces the evidence sheets share.
import type { ReactNode } from "react";
import { useShownWhenSaid } from "../../../shared/kit/reveal";

/** A labelled control with an optional hint under it. */
export function Field({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <label className="stack evidence-field">
      <span className="evidence-field__label">{label}</span>
      {children}
      {hint && <span className="note">{hint}</span>}
    </label>
  );
}

/** Lines the core's answer produced, drawn as text. */
export function Lines({ lines, testId }: { lines: readonly string[]; testId?: string }) {
  // The answer may land below a long preview: it scrolls itself into view.
  const ref = useShownWhenSaid<HTMLDivElement>(lines.join("\n"));
  if (lines.length === 0) return null;
  return (
    <div ref={ref} className="stack" data-testid={testId} role="status">
      {lines.map((line, i) => (
        <p key={i} className="evidence-line">
          {line}
        </p>
      ))}
    </div>
  );
}
