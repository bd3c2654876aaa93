// A data folder the host refused as not the user's alone, first on the
// sign-in card: the reason, what to do about it, and the Retry that has the
// host judge the folder again.
import { Fragment } from "react";
import type { FolderRefusal } from "../../../shared/answers";
import "./folderRefusal.css";

export const REFUSAL_TEXT = {
  title: "Tarn Agent can't use its data folder",
  retry: "Retry",
} as const;

/** The text with a line-break chance after each "/", so a long path wraps between its folders, never inside a name. */
export function pathBreaks(text: string) {
  const parts = text.split("/");
  return parts.map((part, i) => (
    <Fragment key={i}>
      {part}
      {i < parts.length - 1 && (
        <>
          /<wbr />
        </>
      )}
    </Fragment>
  ));
}

export function FolderRefusalBlock({ refusal, retrying, onRetry }: { refusal: FolderRefusal; retrying: boolean; onRetry(): void }) {
  return (
    <div className="folder-refusal" role="alert" aria-labelledby="folder-refusal-title" data-testid="folder-refusal">
      <h3 id="folder-refusal-title" className="folder-refusal__title">
        {REFUSAL_TEXT.title}
      </h3>
      <p className="folder-refusal__sentence" data-testid="folder-refusal-sentence">
        {pathBreaks(refusal.sentence)}
      </p>
      {refusal.guidance && (
        <p className="folder-refusal__guidance" data-testid="folder-refusal-guidance">
          {pathBreaks(refusal.guidance)}
        </p>
      )}
      <div className="row">
        <button type="button" className="button--primary" disabled={retrying} onClick={onRetry}>
          {REFUSAL_TEXT.retry}
        </button>
      </div>
    </div>
  );
}
