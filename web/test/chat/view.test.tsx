import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ChatDesk } from "../../src/screens/chat/ChatView";
import { clearChatThroughView } from "../../src/shell/chatClear";
import { ui, useUi } from "../../src/shell/store";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";
import { installFakeHost, settle } from "../../test-support/host";

function renderChat(history: { messages: unknown[] } | null = null) {
  if (history) useUi.setState({ chatSessionId: "s1" });
  const sends: unknown[] = [];
  const host = installFakeHost({
    handlers: {
      core_request: (args: { operation: string; body: unknown }) => {
        if (args.operation === "chat.send") {
          sends.push(args.body);
          return new Promise(() => {});
        }
        if (args.operation === "chat.sessions") return [200, { sessions: [] }];
        if (args.operation === "chat.historyClear") return [200, { ok: true }];
        if (args.operation === "chat.history") return [200, { ...history, session_exists: true }];
        return [200, {}];
      },
      cancel_core_request: () => null,
    },
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <ChatDesk shown />
    </QueryClientProvider>,
  );
  return { host, sends };
}

describe("the chat view", () => {
  useConnectedShellWithFakeTimers();

  it("Return sends; Shift+Return and keys during composition do not; a starter fills the draft", async () => {
    const { sends } = renderChat();
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: /Explain the current risk indicators/ }));
    const field = screen.getByRole("textbox", { name: "Message Tarn" });
    expect((field as HTMLTextAreaElement).value).toBe("Explain the current risk indicators");
    fireEvent.keyDown(field, { key: "Enter", shiftKey: true });
    fireEvent.keyDown(field, { key: "Enter", isComposing: true });
    fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
    await act(settle);
    expect(sends).toEqual([]);
    fireEvent.keyDown(field, { key: "Enter" });
    await act(settle);
    expect(sends).toHaveLength(1);
    // The composer's button and the waiting line's both stop the turn.
    expect(screen.getAllByRole("button", { name: "Stop" })).toHaveLength(2);
    // While the turn runs, Return neither sends nor shows a refusal.
    ui().setChatDraft("another");
    fireEvent.keyDown(field, { key: "Enter" });
    await act(settle);
    expect(sends).toHaveLength(1);
    expect(ui().chatDraft).toBe("another");
  });

  it("a right click on a turn offers Copy message and, after a question, Ask again", async () => {
    const { sends } = renderChat({
      messages: [
        { id: 1, role: "user", content: "Why?", ts: 1_797_200_000 },
        { id: 2, role: "assistant", content: "Because.", ts: 1_797_200_030 },
      ],
    });
    await act(() => settle(30));
    const reply = screen.getByRole("article", { name: "Tarn" });
    fireEvent.contextMenu(reply);
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["Copy message", "Ask again"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Ask again" }));
    await act(settle);
    expect(sends).toEqual([{ message: "Why?", session_id: "s1" }]);
    fireEvent.contextMenu(screen.getAllByRole("article", { name: "You" })[0]!);
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["Copy message"]);
  });

  it("registers its clear action while it exists and declines while a turn runs", async () => {
    renderChat();
    await act(settle);
    act(() => {
      useUi.setState({ chatSessionId: "s1" });
      ui().setChatDraft("q");
    });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await act(settle);
    const clear = async () => {
      let said: string | null = "unset";
      await act(async () => {
        said = await clearChatThroughView();
      });
      return said;
    };
    expect(await clear()).toMatch(/^Chat is busy or offline/);
    fireEvent.click(screen.getAllByRole("button", { name: "Stop" })[0]!);
    expect(await clear()).toBeNull();
    expect(ui().chatSessionId).toBeNull();
  });
});
