import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { recalledScroll, rememberScroll } from "../../src/shell/scrollMemory";
import { Shell } from "../../src/shell/Shell";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { useWorkspace, workspaceWriter } from "../../src/shell/workspace";
import { installFakeHost } from "../../test-support/host";

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL, phase: "shell" });
});

afterEach(() => {
  cleanup();
  setHostBridge(null);
});

describe("the workspace setter", () => {
  it("writes values and updates of the previous value within its generation", () => {
    const write = workspaceWriter<string[]>("chat.filters", [], ui().sessionGeneration);
    const rows: [name: string, update: string[] | ((prev: string[]) => string[]), expected: string[]][] = [
      ["an update of the default", (prev) => [...prev, "open"], ["open"]],
      ["an update of the stored value", (prev) => [...prev, "mine"], ["open", "mine"]],
      ["a plain value", ["all"], ["all"]],
    ];
    for (const [name, update, expected] of rows) {
      expect(write(update), name).toBe(true);
      expect(ui().workspace["chat.filters"], name).toEqual(expected);
    }
  });

  it("refuses every write once a sign-out moved the generation on", () => {
    const stale = workspaceWriter("news.open", "none", ui().sessionGeneration);
    stale("story-1");
    ui().signOut();
    expect(stale("story-2"), "plain value").toBe(false);
    expect(stale(() => "story-3"), "update").toBe(false);
    expect(ui().workspace, "nothing leaked into the new period").toEqual({});

    const fresh = workspaceWriter("news.open", "none", ui().sessionGeneration);
    expect(fresh((prev) => `${prev}+story-4`)).toBe(true);
    expect(ui().workspace["news.open"], "the default, not the old period's value").toBe("none+story-4");
  });

  it("the hook answers the default, follows its writes and goes stale after a sign-out", () => {
    const { result } = renderHook(() => useWorkspace("portfolio.sort", "value"));
    expect(result.current[0]).toBe("value");
    act(() => void result.current[1]((prev) => `${prev}-desc`));
    expect(result.current[0]).toBe("value-desc");

    const staleSet = result.current[1];
    act(() => ui().signOut());
    expect(result.current[0], "cleared by the sign-out").toBe("value");
    let written = true;
    act(() => void (written = staleSet("name")));
    expect(written).toBe(false);
    expect(result.current[0], "the refused write changed nothing").toBe("value");
  });
});

describe("scroll memory", () => {
  it("keeps one position per column within a generation and forgets them after a sign-out", () => {
    rememberScroll("desk-chat", 120);
    rememberScroll("desk-research", 40);
    rememberScroll("desk-chat", 300);
    rememberScroll("desk-research", Number.NaN);
    expect(recalledScroll("desk-chat"), "latest position of chat").toBe(300);
    expect(recalledScroll("desk-research"), "a non-finite position is ignored").toBe(40);
    expect(recalledScroll("news"), "a column never scrolled").toBeNull();

    ui().signOut();
    expect(recalledScroll("desk-chat"), "chat after the sign-out").toBeNull();
    expect(recalledScroll("desk-research"), "research after the sign-out").toBeNull();
    rememberScroll("desk-chat", 8);
    expect(recalledScroll("desk-chat"), "the new period's own position").toBe(8);
  });

  it("the shell puts a desk tab back where it was and starts afresh after a sign-out", async () => {
    installFakeHost();
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const view = render(
      <QueryClientProvider client={client}>
        <Shell />
      </QueryClientProvider>,
    );
    const chat = () => view.container.querySelector<HTMLElement>('[data-surface="chat"]')!;
    chat().scrollTop = 250;
    chat().dispatchEvent(new Event("scroll"));

    act(() => ui().select("research"));
    // A column hidden with display: none loses its position in the browser.
    chat().scrollTop = 0;
    act(() => ui().select("chat"));
    expect(chat().scrollTop, "restored when shown again").toBe(250);

    const before = chat();
    act(() => {
      ui().signOut();
      useUi.setState({ phase: "shell" });
    });
    expect(chat(), "the desk is created anew").not.toBe(before);
    expect(chat().scrollTop, "the earlier period's position is not restored").toBe(0);
  });
});
