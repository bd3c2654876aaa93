import { afterEach, describe, expect, it } from "vitest";
import { CHAT_CLEAR_UNAVAILABLE, type ChatClearAction, clearChatThroughView, registerChatClear } from "../../src/shell/chatClear";

describe("the chat's registered clear action", () => {
  const undo: Array<() => void> = [];
  afterEach(() => undo.splice(0).forEach((f) => f()));

  const rows: Array<[string, ChatClearAction | null, string | null]> = [
    ["no view registered", null, CHAT_CLEAR_UNAVAILABLE],
    ["the view clears", async () => true, null],
    ["the view declines", async () => false, CHAT_CLEAR_UNAVAILABLE],
    ["the view throws", async () => Promise.reject(new Error("offline")), CHAT_CLEAR_UNAVAILABLE],
  ];
  it.each(rows)("%s", async (_row, action, expected) => {
    if (action) undo.push(registerChatClear(action));
    expect(await clearChatThroughView()).toBe(expected);
  });

  it("an older view's unregister leaves the newer view's action in place", async () => {
    const older = registerChatClear(async () => false);
    undo.push(registerChatClear(async () => true));
    older();
    expect(await clearChatThroughView()).toBeNull();
  });
});
