// The portfolio tab's writes. A CSV import replaces the manual book, so every
// portfolio read is stale once the core has taken it.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { callChecked } from "../../../shell/bridge";
import { okAnswerSchema } from "../../../shared/schemas";
import { PORTFOLIO_KEYS } from "./reads";

export function useImportCsv() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (csv: string) => (await callChecked(okAnswerSchema, "portfolio.syncCsv", { body: { csv, label: "manual" } })).data,
    onSuccess: (answer) => {
      if (answer.ok !== false) void queryClient.invalidateQueries({ queryKey: PORTFOLIO_KEYS.all });
    },
  });
}
