// The read cache's defaults: the core runs on this computer, so whether the
// browser believes it is online says nothing about whether a write can reach
// it.
import { MutationObserver, onlineManager } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { createQueryClient } from "../../src/shell/queryClient";

afterEach(() => onlineManager.setOnline(true));

describe("createQueryClient", () => {
  const ONLINE_ROWS: readonly (readonly [row: string, online: boolean])[] = [
    ["online", true],
    ["the browser says offline", false],
  ];
  it.each(ONLINE_ROWS)("a write runs at once: %s", async (row, online) => {
    onlineManager.setOnline(online);
    const client = createQueryClient();
    let ran = 0;
    const observer = new MutationObserver(client, {
      mutationFn: async (n: number) => {
        ran += n;
        return "done";
      },
    });
    const settled = observer.mutate(1);
    // A paused mutation never calls its function; one that runs has by the next turn.
    await Promise.resolve();
    expect(ran, row).toBe(1);
    expect(observer.getCurrentResult().isPaused, row).toBe(false);
    await expect(settled, row).resolves.toBe("done");
  });
});
