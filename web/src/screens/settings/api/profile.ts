// The research profile as the preferences pane keeps it. Saving goes through
// the shared profile form; deleting is this pane's own write. Either way the
// profile is read again afterwards.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { settingsCall } from "./answers";
import { KEYS } from "./reads";

export const useResearchProfile = (connected: boolean) =>
  useQuery({
    queryKey: KEYS.profile,
    queryFn: async ({ signal }) => (await settingsCall("profile.get", { signal })).data.profile,
    enabled: connected,
  });

/** After the profile form saved: the stored profile is read again. */
export function useProfileSaved(): () => void {
  const queryClient = useQueryClient();
  return useCallback(() => void queryClient.invalidateQueries({ queryKey: KEYS.profile }), [queryClient]);
}

export function useDeleteProfile() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: () => settingsCall("profile.delete"),
    onSuccess: () => void queryClient.invalidateQueries({ queryKey: KEYS.profile }),
  });
}
