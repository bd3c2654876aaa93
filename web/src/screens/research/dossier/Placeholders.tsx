// What stands in for the dossier before there is one to show: the first read
// (or its failure), and a subject with no dossier opened yet.
import { useQueryClient } from "@tanstack/react-query";
import type { SubjectRead } from "../api/answers";
import { openDossierShowingFailure } from "../api/opening";
import { NO_DOSSIER_HINT, NO_DOSSIER_TITLE } from "../texts";
import { Header } from "./Header";

export function ReadingDossier({ subject, problem, onRetry }: { subject: string; problem: string | null; onRetry(): void }) {
  return (
    <article className="dossier" aria-label={subject}>
      <Header subject={subject} read={undefined} />
      {problem ? (
        <div className="research-notice research-notice--alert" role="alert">
          <span>{problem}</span>{" "}
          <button type="button" onClick={onRetry}>
            Retry
          </button>
        </div>
      ) : (
        <p className="muted" role="status">
          <span className="spinner spinner--small" /> Reading {subject}…
        </p>
      )}
    </article>
  );
}

export function NoDossier({ subject, read }: { subject: string; read: SubjectRead }) {
  const queryClient = useQueryClient();
  return (
    <article className="dossier" aria-label={subject}>
      <Header subject={subject} read={read} />
      <div className="holder">
        <h3>{NO_DOSSIER_TITLE}</h3>
        <p className="muted">{read.error_code?.trim() || NO_DOSSIER_HINT}</p>
        <button type="button" className="button--primary" onClick={() => void openDossierShowingFailure(queryClient, { subject })}>
          Open dossier
        </button>
      </div>
    </article>
  );
}
