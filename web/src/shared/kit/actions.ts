// One section's actions: one at a time, each outcome kept as the section's
// note. Each action is a mutation whose settling, failed or not, marks the
// section's named reads stale: a refused action may still have changed part
// of what they show.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useCallback, useRef, useState } from "react";
import { failureText } from "../schemas";

export interface Outcome {
  ok: boolean;
  text: string;
}

type Action = () => Promise<string | null | undefined | Outcome>;

export function useActions(stale: readonly (readonly unknown[])[] = []) {
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const staleRef = useRef(stale);
  staleRef.current = stale;
  const { mutateAsync } = useMutation({
    mutationFn: (action: Action) => action(),
    onSettled: () => {
      for (const key of staleRef.current) void queryClient.invalidateQueries({ queryKey: [...key] });
    },
  });
  const run = useCallback(
    async (action: Action): Promise<boolean> => {
      setBusy(true);
      setOutcome(null);
      let ok = true;
      try {
        const said = await mutateAsync(action);
        if (typeof said === "string") setOutcome({ ok: true, text: said });
        else if (said) {
          setOutcome(said);
          ok = said.ok;
        }
      } catch (reason) {
        setOutcome({ ok: false, text: failureText(reason) });
        ok = false;
      } finally {
        setBusy(false);
      }
      return ok;
    },
    [mutateAsync],
  );
  return { busy, outcome, setOutcome, run };
}
