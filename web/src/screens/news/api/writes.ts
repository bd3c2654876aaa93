// The news feature's writes. Switching a feed changes the news state the core
// holds, so that state is read again whether the switch was taken or not.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { callOperation } from "../../../shell/bridge";
import { NEWS_KEYS } from "./wire";

export function useSetFeed() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (feed: { url: string; enabled: boolean }) => callOperation("news.feedSet", { body: feed }),
    onSettled: () => void queryClient.invalidateQueries({ queryKey: NEWS_KEYS.state }),
  });
}
