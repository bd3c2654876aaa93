// What adding a source will allow, shown for confirmation before it is installed.
import { ErrorText } from "../../../shared/parts";
import { previewBody } from "../plugins";
import type { AddSource } from "./useAddSource";

export function AddReview({ flow }: { flow: AddSource }) {
  const { form, busy, error, back, install } = flow;
  const review = flow.review;
  if (!review) return null;
  const licence = { personal: "Personal use", commercial: "Commercial", "public-domain": "Public domain" }[form.license];
  // As on the form, the action row is the dialog's own child, kept in view at its foot.
  return (
    <>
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
      </div>
      <div className="row row--spread dialog__actions">
        <button type="button" onClick={back}>
          Edit
        </button>
        <button type="button" className="button--primary" disabled={busy} onClick={() => void install()}>
          Confirm &amp; connect
        </button>
      </div>
    </>
  );
}
