// The manual-book review's panel: the review's state line, or the book choice
// with "Keep selected book".
import { useState } from "react";
import { indian } from "../kit/format";
import { FitTable } from "../kit/FitTable";
import {
  CHOOSE_BOOK_TITLE,
  RECONCILE_FAILED_TEXT,
  REVIEW_CLEAR_TEXT,
  REVIEW_FAILED_TEXT,
  REVIEW_READING_TEXT,
  bookId,
  bookLine,
  booksOf,
  useKeepManualBook,
  useManualReview,
} from "./api";

/** The review's state line, or the book choice with "Keep selected book". */
export function ManualReviewPanel() {
  const review = useManualReview();
  const keepBook = useKeepManualBook();
  const [choice, setChoice] = useState<{ id: string; revision: unknown } | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (review.isPending) return <p className="muted">{REVIEW_READING_TEXT}</p>;
  if (review.isError)
    return (
      <p role="alert">
        {REVIEW_FAILED_TEXT}{" "}
        <button type="button" onClick={() => void review.refetch()}>
          Retry
        </button>
      </p>
    );
  if (review.data.required !== true) return <p className="muted">{REVIEW_CLEAR_TEXT}</p>;
  const revision = review.data.revision ?? null;
  const current = choice !== null && choice.revision === revision ? choice.id : null;
  const keep = async () => {
    if (current === null) return;
    setError(null);
    try {
      const answer = await keepBook.mutateAsync({ keep_account_id: current, revision });
      if (answer.ok === false) {
        setError(answer.detail || RECONCILE_FAILED_TEXT);
        void review.refetch();
      }
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : RECONCILE_FAILED_TEXT);
      void review.refetch();
    }
  };
  return (
    <fieldset className="manual-review">
      <legend>{CHOOSE_BOOK_TITLE}</legend>
      {booksOf(review.data).map((b) => (
        <label key={bookId(b)} className="stack">
          <span>
            <input
              type="radio"
              name="manual-book"
              value={bookId(b)}
              checked={current === bookId(b)}
              onChange={() => setChoice({ id: bookId(b), revision })}
            />{" "}
            {bookLine(b, Date.now())}
          </span>
          {(b.holdings ?? []).length > 0 && (
            <FitTable>
              <tbody>
                {(b.holdings ?? []).map((h, i) => (
                  <tr key={`${h.symbol}-${i}`}>
                    <td>{h.symbol}</td>
                    <td>{h.exchange}</td>
                    <td>{typeof h.qty === "number" ? indian(h.qty, 4) : "—"}</td>
                    <td>{typeof h.avg_cost === "number" ? indian(h.avg_cost) : "—"}</td>
                    <td>{h.currency}</td>
                  </tr>
                ))}
              </tbody>
            </FitTable>
          )}
        </label>
      ))}
      {error && <p role="alert">{error}</p>}
      <button type="button" disabled={current === null || keepBook.isPending} onClick={() => void keep()}>
        Keep selected book
      </button>
    </fieldset>
  );
}
