// The manual-book review: when the core holds more than one saved manual
// book it asks the user to keep one before any new import. The same panel
// serves the tab's Import holdings dialog and the settings holdings-file sheet.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { callChecked } from "../../shell/bridge";
import { useUi } from "../../shell/store";
import { idleFor, indian, istDateTime } from "../../shared/kit/format";
import { toSeconds } from "./model";
import { PORTFOLIO_KEYS } from "./reads";
import { type ManualBook, type ManualReview, manualReviewSchema, okAnswerSchema } from "./schemas";

export const REVIEW_READING_TEXT = "Checking saved manual books…";
export const REVIEW_FAILED_TEXT = "Could not check the saved manual books.";
export const RECONCILE_FAILED_TEXT = "The books could not be reconciled.";
export const CHOOSE_BOOK_TITLE = "Choose the manual book to keep";

export function useManualReview(enabled = true) {
  const connected = useUi((s) => s.conn === "connected");
  return useQuery({
    queryKey: PORTFOLIO_KEYS.review,
    queryFn: async () => (await callChecked(manualReviewSchema, "portfolio.manualReview")).data,
    enabled: enabled && connected,
    select: (data) => manualReviewSchema.parse(data),
  });
}

export const booksOf = (review: ManualReview | undefined): ManualBook[] => review?.books ?? review?.accounts ?? [];
export const bookId = (b: ManualBook): string => String(b.account_id ?? b.id ?? "");

/** "{label} · {n} holdings · {time} ({age} ago)". */
export function bookLine(b: ManualBook, nowMs: number): string {
  const count = b.count ?? b.holdings_count ?? b.holdings?.length ?? 0;
  const parts = [b.label || "Manual book", `${count} holding${count === 1 ? "" : "s"}`];
  const synced = toSeconds(b.last_sync ?? b.last_synced_at);
  if (synced !== null) parts.push(`${istDateTime(synced)} (${idleFor(nowMs - synced * 1000)} ago)`);
  return parts.join(" · ");
}

/** The review's state line, or the book choice with "Keep selected book". */
export function ManualReviewPanel() {
  const review = useManualReview();
  const queryClient = useQueryClient();
  const [choice, setChoice] = useState<{ id: string; revision: unknown } | null>(null);
  const [busy, setBusy] = useState(false);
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
  if (review.data.required !== true) return null;
  const revision = review.data.revision ?? null;
  const current = choice !== null && choice.revision === revision ? choice.id : null;
  const keep = async () => {
    if (current === null) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await callChecked(okAnswerSchema, "portfolio.manualReconcile", {
        body: { keep_account_id: current, revision },
      });
      if (answer.data.ok === false) {
        setError(answer.data.detail || RECONCILE_FAILED_TEXT);
        void review.refetch();
      } else {
        await queryClient.invalidateQueries({ queryKey: PORTFOLIO_KEYS.all });
      }
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : RECONCILE_FAILED_TEXT);
      void review.refetch();
    } finally {
      setBusy(false);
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
            <table>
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
            </table>
          )}
        </label>
      ))}
      {error && <p role="alert">{error}</p>}
      <button type="button" disabled={current === null || busy} onClick={() => void keep()}>
        Keep selected book
      </button>
    </fieldset>
  );
}
