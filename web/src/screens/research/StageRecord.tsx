// "Filed stages": the nine stages with glyph, name and coverage; one row at
// a time expands to its filed stage and findings.
import { useWorkspace } from "../../shell/workspace";
import { Unit } from "../../shared/kit/Unit";
import type { StageRecord as StageRow, SubjectRead } from "./api/answers";
import { type StageFindings, stageFindings } from "./findings";
import { istDate } from "../../shared/kit/format";
import { type StageState, stageRows } from "./model";

const GLYPHS: Record<StageState, string> = { complete: "●", gaps: "◐", "not-started": "○", pending: "·" };
const STATE_NAMES: Record<StageState, string> = {
  complete: "complete",
  gaps: "filed with gaps",
  "not-started": "not started",
  pending: "pending",
};

const dateOf = (v: unknown) => (typeof v === "number" ? istDate(v) : typeof v === "string" ? v : "");

function coverageTooltip(row: StageRow | undefined): string {
  if (row?.coverage_filled != null && row.coverage_required != null) {
    return `${row.coverage_filled} of ${row.coverage_required} schema fields filled with supported evidence`;
  }
  return "Schema fields filled with supported evidence";
}

export function Findings({ findings }: { findings: StageFindings }) {
  if (findings.kind === "empty") return <p className="muted">No findings recorded yet.</p>;
  if (findings.kind === "abstained") {
    return (
      <div>
        <p>Stage abstained — insufficient data</p>
        <ul>
          {findings.gaps.map((g, i) => (
            <li key={i}>{g}</li>
          ))}
        </ul>
      </div>
    );
  }
  return (
    <div className="findings">
      {findings.items.map((item) => (
        <div key={item.field} className="finding" data-field={item.field}>
          <h5 className="finding__label">{item.label}</h5>
          {item.kind === "value" && <p className="finding__value">{item.text}</p>}
          {item.kind === "paragraph" && <p>{item.text}</p>}
          {item.kind === "bullets" && (
            <ul>
              {item.items.map((t, i) => (
                <li key={i}>{t}</li>
              ))}
            </ul>
          )}
          {(item.kind === "forces" || item.kind === "fair-value") && (
            <dl className="facts">
              {item.pairs.map(([k, v]) => (
                <div key={k} className="facts__pair">
                  <dt>{k}</dt>
                  <dd>{item.kind === "fair-value" ? <Unit>{v}</Unit> : v}</dd>
                </div>
              ))}
            </dl>
          )}
          {item.kind === "news-adjustment" && item.lines.map((l, i) => <p key={i}>{l}</p>)}
          {item.kind === "rows" && (
            <ul className="plain">
              {item.rows.map((r, i) => (
                <li key={i}>
                  <strong>{r.title}</strong>
                  {r.details.map(([k, v]) => (
                    <span key={k} className="note">
                      {" "}
                      · {k}: {v}
                    </span>
                  ))}
                </li>
              ))}
            </ul>
          )}
          {item.kind === "news" && (
            <ul className="plain">
              {item.rows.map((r, i) => (
                <li key={i}>
                  <p>{r.headline}</p>
                  {r.line && <p className="note">{r.line}</p>}
                  {r.soWhat && <p>{r.soWhat}</p>}
                </li>
              ))}
            </ul>
          )}
        </div>
      ))}
    </div>
  );
}

export interface StageRerun {
  busyStage: string | null;
  disabled: boolean;
  frozen: boolean;
  onRerun(stage: string): void;
}

export function StageRecord({ subject, read, rerun }: { subject: string; read: SubjectRead; rerun?: StageRerun }) {
  const [expanded, setExpanded] = useWorkspace<string | null>(`dossier:${subject}:stage`, null);
  return (
    <section className="stage-record" aria-label="Filed stages">
      <h3>Filed stages</h3>
      <p className="note">Coverage counts supported schema fields</p>
      <ol className="plain">
        {stageRows(read).map(({ key, name, row, state }) => {
          const open = expanded === key;
          const coverage = row?.coverage != null ? `${Math.round(row.coverage * 100)}%` : "";
          return (
            <li key={key} className={`stage-row stage-row--${state}`} data-stage={key}>
              <button type="button" className="stage-row__head" aria-expanded={open} onClick={() => setExpanded(open ? null : key)}>
                <span className="stage-row__glyph" aria-label={STATE_NAMES[state]} role="img">
                  {GLYPHS[state]}
                </span>
                {/* A stage's number stays with its first word: "6 · Valuation" never leaves "6 ·" alone on a line. */}
                <span className="stage-row__name">{name.replace(/^(\d+) · /, "$1\u00a0·\u00a0")}</span>
                <span className="stage-row__coverage" data-tip={coverageTooltip(row)}>
                  {coverage}
                </span>
              </button>
              {rerun && state !== "pending" && (
                <button
                  type="button"
                  className="stage-row__rerun"
                  disabled={rerun.disabled}
                  data-tip={rerun.frozen ? "Frozen — red-flag event invalidated this verdict" : `Re-run ${name}; the other stages and fetched documents are kept`}
                  onClick={() => rerun.onRerun(key)}
                >
                  <Unit>{rerun.busyStage === key ? "Reopening the stage" : `Re-run ${name}`}</Unit>
                </button>
              )}
              {open && (
                <div className="stage-row__body">
                  {state !== "pending" && row && (
                    <dl className="facts">
                      <div className="facts__pair">
                        <dt>Filed stage</dt>
                        <dd>{istDate(row.completed_ts)}</dd>
                      </div>
                      <div className="facts__pair">
                        <dt>Stage</dt>
                        <dd>{name}</dd>
                      </div>
                      <div className="facts__pair">
                        <dt>Status</dt>
                        <dd>{(row.status ?? "").replaceAll("_", " ")}</dd>
                      </div>
                      <div className="facts__pair">
                        <dt>Schema fields</dt>
                        <dd>
                          {row.coverage_filled ?? 0} of {row.coverage_required ?? 0} supported
                        </dd>
                      </div>
                    </dl>
                  )}
                  <Findings findings={stageFindings(key, row?.findings_json, dateOf)} />
                </div>
              )}
            </li>
          );
        })}
      </ol>
    </section>
  );
}
