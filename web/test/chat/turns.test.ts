import { describe, expect, it } from "vitest";
import type { Turn } from "../../src/screens/chat/model";
import { questionBefore } from "../../src/screens/chat/view/turns";

const turn = (id: string, role: Turn["role"], content: string): Turn => ({ id, role, content, time: 0 });

describe("questionBefore", () => {
  const question = turn("u1", "user", "What moved the index?");
  const answer = turn("a1", "assistant", "Banks led the fall.");
  const cases: readonly (readonly [name: string, turns: readonly Turn[], index: number, want: string | null])[] = [
    ["an answer right after its question", [question, answer], 1, "What moved the index?"],
    ["the question itself", [question, answer], 0, null],
    ["an answer with nothing before it", [answer], 0, null],
    ["an answer after a system line", [question, turn("s1", "system", "Chat cleared"), answer], 2, null],
    ["an answer after another answer", [question, answer, turn("a2", "assistant", "More detail.")], 2, null],
    ["an error turn after a question", [question, turn("e1", "error", "Lost the connection")], 1, null],
    ["an index past the end", [question, answer], 2, null],
  ];
  it.each(cases)("%s", (name, turns, index, want) => {
    expect(questionBefore(turns, index), name).toBe(want);
  });
});
