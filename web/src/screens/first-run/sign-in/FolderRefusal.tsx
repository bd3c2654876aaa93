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

/** Longer than this, a path may wrap between its folders; a shorter one ("~/data") stays whole. */
export const LONG_PATH = 24;

/**
 * The text as lines may break it: between words, and after each "/" of a
 * long path so it wraps between its folders; a word with a hyphen ("go-w"),
 * a folder name with one and a short path are kept whole, never split
 * inside themselves.
 */
export function breakable(text: string) {
  return text.split(/(\s+)/).map((token, i) => {
    if (!token.includes("/") && !token.includes("-")) return <Fragment key={i}>{token}</Fragment>;
    if (!token.includes("/") || token.length <= LONG_PATH) {
      return (
        <span key={i} className="folder-refusal__word">
          {token}
        </span>
      );
    }
    const parts = token.split("/");
    return (
      <Fragment key={i}>
        {parts.map((part, j) => (
          <Fragment key={j}>
            {part.includes("-") ? <span className="folder-refusal__word">{part}</span> : part}
            {j < parts.length - 1 && (
              <>
                /<wbr />
              </>
            )}
          </Fragment>
        ))}
      </Fragment>
    );
  });
}

export function FolderRefusalBlock({ refusal, retrying, onRetry }: { refusal: FolderRefusal; retrying: boolean; onRetry(): void }) {
  return (
    <div className="folder-refusal" role="alert" aria-labelledby="folder-refusal-title" data-testid="folder-refusal">
      <h3 id="folder-refusal-title" className="folder-refusal__title">
        {REFUSAL_TEXT.title}
      </h3>
      <p className="folder-refusal__sentence" data-testid="folder-refusal-sentence">
        {breakable(refusal.sentence)}
      </p>
      {refusal.guidance && (
        <p className="folder-refusal__guidance" data-testid="folder-refusal-guidance">
          {breakable(refusal.guidance)}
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
