// A core read kept in the read cache and read again on a period while its
// surface is shown and the core connected (the poll hook), never two at once.
import { type QueryKey, useQuery, useQueryClient } from "@tanstack/react-query";
import { useUi } from "../../shell/store";
import { usePoll } from "../../shared/kit/poll";

export function usePolledRead<T>(
  queryKey: QueryKey,
  read: (signal?: AbortSignal) => Promise<T>,
  intervalMs: number,
  shown: boolean,
) {
  const connected = useUi((s) => s.conn === "connected");
  const queryClient = useQueryClient();
  const query = useQuery({
    queryKey,
    queryFn: ({ signal }) => read(signal),
    enabled: connected && shown,
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
  });
  // fetchQuery joins a read already in flight rather than starting a second.
  usePoll(() => queryClient.fetchQuery({ queryKey, queryFn: ({ signal }) => read(signal), staleTime: 0 }), intervalMs, shown);
  return query;
}
