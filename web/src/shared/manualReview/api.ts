// The manual-book review: when the core holds more than one saved manual
// book it asks the user to keep one before any new import. The portfolio tab's
// import dialog and the settings holdings-file sheet both show it, so its read,
// its one write and their keys live here rather than in either feature.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { z } from "zod";
import { callChecked } from "../../shell/bridge";
import { useUi } from "../../shell/store";
import { idleFor, istDateTime, toSeconds } from "../kit/format";
import { id, maybeNumber as num, maybeText as text, okAnswerSchema } from "../schemas";

/** Every portfolio read sits under this key; the review is one of them. */
export const PORTFOLIO_ROOT_KEY = ["portfolio"] as const;
export const MANUAL_REVIEW_KEY = ["portfolio", "manualReview"] as const;

export const manualBookSchema = z.looseObject({
  account_id: id.nullable().optional(),
  id: id.nullable().optional(),
  label: text,
  count: num,
  holdings_count: num,
  last_sync: num,
  last_synced_at: num,
  holdings: z.array(z.looseObject({ symbol: text, exchange: text, qty: num, avg_cost: num, currency: text })).nullable().optional(),
});
export type ManualBook = z.infer<typeof manualBookSchema>;

export const manualReviewSchema = z.looseObject({
  required: z.boolean().nullable().optional(),
  revision: id.nullable().optional(),
  books: z.array(manualBookSchema).nullable().optional(),
  accounts: z.array(manualBookSchema).nullable().optional(),
});
export type ManualReview = z.infer<typeof manualReviewSchema>;

export const MANUAL_REVIEW_ANSWERS = {
  "portfolio.manualReview": manualReviewSchema,
  "portfolio.manualReconcile": okAnswerSchema,
} as const;

export const REVIEW_READING_TEXT = "Checking saved manual books…";
export const REVIEW_FAILED_TEXT = "Could not check the saved manual books.";
/** Where the reading line stood, once the review asks for no choice: the sheet keeps its height, and says the check ran. */
export const REVIEW_CLEAR_TEXT = "Saved manual books checked: no choice needed.";
export const RECONCILE_FAILED_TEXT = "The books could not be reconciled.";
export const CHOOSE_BOOK_TITLE = "Choose the manual book to keep";

export function useManualReview(enabled = true) {
  const connected = useUi((s) => s.conn === "connected");
  return useQuery({
    queryKey: MANUAL_REVIEW_KEY,
    queryFn: async () => (await callChecked(manualReviewSchema, "portfolio.manualReview")).data,
    enabled: enabled && connected,
    select: (data) => manualReviewSchema.parse(data),
  });
}

/** Keeps one book; a kept book changes every portfolio read, so all of them are read again. */
export function useKeepManualBook() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (body: { keep_account_id: string; revision: unknown }) =>
      (await callChecked(okAnswerSchema, "portfolio.manualReconcile", { body })).data,
    onSuccess: async (answer) => {
      if (answer.ok !== false) await queryClient.invalidateQueries({ queryKey: PORTFOLIO_ROOT_KEY });
    },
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
