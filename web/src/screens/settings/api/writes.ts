// How settings writes: each write is a mutation that names, once, the reads it
// makes stale. Those reads are marked stale when the write settles, failed or
// not, since a refused write may still have changed part of the vault; the
// write does not wait for them.
import { type QueryKey, useMutation, useQueryClient } from "@tanstack/react-query";

export function useSettingsWrite<A, R = unknown>(write: (args: A) => Promise<R>, stale: readonly QueryKey[]) {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: write,
    onSettled: () => {
      for (const queryKey of stale) void queryClient.invalidateQueries({ queryKey: [...queryKey] });
    },
  });
}
