// The read cache every screen reads core data through: fresh for 5 s, at most
// two retries but never for a busy answer, refetched when the window regains
// focus. Writes run whatever the browser thinks of the network: the core is on
// this computer, so a write must not wait for an internet connection.
import { QueryClient } from "@tanstack/react-query";
import { BridgeError } from "./bridge";

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 5000,
        retry: (failures, error) => !(error instanceof BridgeError && error.busy) && failures < 2,
        refetchOnWindowFocus: true,
      },
      mutations: {
        networkMode: "always",
      },
    },
  });
}
