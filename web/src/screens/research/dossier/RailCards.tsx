// The rail's cards that read only the dossier: its decision brief and the
// sources its run drew on.
import { ui } from "../../../shell/store";
import { useWorkspace } from "../../../shell/workspace";
import type { SubjectRead } from "../api/answers";
import { briefSummary, isBriefApproved } from "../model";

export function BriefCard({ subject, read }: { subject: string; read: SubjectRead }) {
  const [, setBriefOpen] = useWorkspace(`dossier:${subject}:briefOpen`, false);
  const brief = read.brief;
  const falsifiers = (brief?.falsifiers ?? []).filter((f) => f.trim() !== "");
  return (
    <details className="rail-card" open aria-label="Decision brief">
      <summary>
        Decision brief <span className="rail-card__summary">{briefSummary(brief)}</span>
      </summary>
      {!brief ? (
        <>
          <p className="note">The nine stages stay gated until a Phase-0 brief exists.</p>
          <button type="button" onClick={() => setBriefOpen(true)}>
            Write it
          </button>
        </>
      ) : (
        <>
          <p className="row">
            <span>{isBriefApproved(brief) ? "approved" : "not approved"}</span>
            <button type="button" onClick={() => setBriefOpen(true)}>
              Edit
            </button>
          </p>
          <p>{brief.edge_sentence?.trim() || brief.research_question?.trim() || brief.question?.trim() || "—"}</p>
          <h4>Falsifiers ({falsifiers.length})</h4>
          <ul>
            {falsifiers.map((f) => (
              <li key={f}>{f}</li>
            ))}
          </ul>
          {brief.override_reason?.trim() && <p className="note">Filed under override — {brief.override_reason.trim()}</p>}
        </>
      )}
    </details>
  );
}

export function SourcesUsed({ read }: { read: SubjectRead }) {
  const sources = read.sources_used ?? [];
  if (sources.length === 0) return null;
  const open = (id: string) => {
    const s = ui();
    s.setWorkspace("plugins:selected", id);
    s.setWorkspace("plugins:installedOnly", true);
    s.setSettingsPane("plugins");
    s.select("settings");
  };
  return (
    <section className="rail-card" aria-label="Sources used">
      <h3>Sources used</h3>
      <ul className="plain">
        {sources.map((source) => (
          <li key={source.id}>
            <button
              type="button"
              className="link"
              data-tip={`Open ${source.name || source.id} in Plugins. Historical source receipts stay with this dossier.`}
              onClick={() => open(source.id)}
            >
              {source.name || source.id}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
