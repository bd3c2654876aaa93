// The lines above the dossier: the last action's note, a failed reread while
// the saved dossier stays on screen, and the dossier's own notices.
import type { SubjectRead } from "../api/answers";
import { dossierNotices } from "../notices";
import type { DossierNote } from "./useDossierActs";

export function DossierNotices({ read, note, problem, onRetry }: { read: SubjectRead; note: DossierNote | null; problem: string | null; onRetry(): void }) {
  return (
    <>
      {note && (
        <p className={note.ok ? "note" : "error"} role={note.ok ? "status" : "alert"}>
          {note.text}
        </p>
      )}
      {problem && (
        <div className="research-notice research-notice--alert" role="alert">
          <span>Showing saved dossier. {problem}</span>{" "}
          <button type="button" onClick={onRetry}>
            Retry
          </button>
        </div>
      )}
      {dossierNotices(read).map((n) => (
        <div key={n.id} className={`research-notice${n.tone === "alert" ? " research-notice--alert" : ""}`} data-notice={n.id}>
          {n.lines.map((line, i) => (
            <p key={i}>{line}</p>
          ))}
        </div>
      ))}
    </>
  );
}
