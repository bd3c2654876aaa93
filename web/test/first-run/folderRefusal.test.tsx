// The sign-in card while the host refuses the data folder: the refusal comes
// first, with what to do and a Retry; the Retry has the host judge the folder
// again, and the card shows the answer's refusal, or none, never a stale one.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { SignIn, SIGN_IN_TEXT } from "../../src/screens/first-run/SignIn";
import { REFUSAL_TEXT } from "../../src/screens/first-run/sign-in/FolderRefusal";
import { INITIAL, useUi } from "../../src/shell/store";
import { fixture, fakeOptionsFor } from "../../test-support/fixtures.js";
import { type FakeHost, commandsOf, installFakeHost } from "../../test-support/host";

const REFUSED = fixture("auth_state", "folder-refused").value;
const MENDED = fixture("session_verify", "none").value;

let host: FakeHost;
let verifyAnswers: unknown[];
beforeEach(() => {
  useUi.setState({ ...INITIAL });
  verifyAnswers = [];
  const options = fakeOptionsFor({ bootstrap: "credentials-file", auth_state: "folder-refused", core_ensure_started: "ok" });
  host = installFakeHost({ ...options, handlers: { session_verify: () => verifyAnswers.shift() } });
});
afterEach(() => {
  cleanup();
  setHostBridge(null);
});

const renderSignIn = () =>
  render(
    <QueryClientProvider client={new QueryClient()}>
      <SignIn />
    </QueryClientProvider>,
  );

/** Whether `a` comes before `b` in the document. */
const before = (a: Element, b: Element) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

describe("the refused data folder on the sign-in card", () => {
  it("comes first on the card, reason then guidance then Retry, the keyring paragraph below it", async () => {
    renderSignIn();
    const block = await screen.findByTestId("folder-refusal");
    const card = block.closest("section.card")!;
    expect(card.firstElementChild, "the card's first element").toBe(block);
    const sentence = within(block).getByTestId("folder-refusal-sentence");
    const guidance = within(block).getByTestId("folder-refusal-guidance");
    const retry = within(block).getByRole("button", { name: REFUSAL_TEXT.retry });
    expect(sentence.textContent).toBe(REFUSED.refusal.sentence);
    expect(guidance.textContent).toBe(REFUSED.refusal.guidance);
    expect(before(sentence, guidance) && before(guidance, retry), "reason, guidance, Retry").toBe(true);
    expect((retry as HTMLButtonElement).disabled, "the one control that works while refused").toBe(false);
    // The same sentence is not told twice, and no second Retry stands below.
    expect(screen.queryByTestId("auth-notice")).toBeNull();
    expect(screen.queryByRole("button", { name: SIGN_IN_TEXT.retryVerify })).toBeNull();
    const notes = await screen.findByTestId("credentials-file");
    expect(before(block, notes), "the credentials-file paragraph after the refusal").toBe(true);
    expect((screen.getByRole("button", { name: SIGN_IN_TEXT.signIn }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("a long path may wrap after its slashes; a short path and a word with a hyphen are kept whole", async () => {
    renderSignIn();
    const sentence = await screen.findByTestId("folder-refusal-sentence");
    const breaks = sentence.querySelectorAll("wbr");
    // "/home/ana/.local/share/Tarnagent" has five chances; "~/.local/share" none.
    expect(breaks.length, "a chance after each slash of the long path only").toBe(5);
    for (const b of breaks) expect(b.previousSibling?.textContent?.endsWith("/"), "a break only after a slash").toBe(true);
    const whole = [...sentence.querySelectorAll(".folder-refusal__word")].map((w) => w.textContent);
    expect(whole, "the short path in one piece").toEqual(["~/.local/share"]);
    const guidance = screen.getByTestId("folder-refusal-guidance");
    const wholeInGuidance = [...guidance.querySelectorAll(".folder-refusal__word")].map((w) => w.textContent);
    expect(wholeInGuidance, "the option and the short paths, each in one piece").toEqual(["~/.local/share", "go-w", "~/.local/share),"]);
    expect(guidance.textContent).toBe(REFUSED.refusal.guidance);
  });

  it("a long path with hyphens in its folder names wraps only between the folders", async () => {
    const sentence = "/home/ana/work/wt-r12b/build/standins-home/data/Tarnagent is not a folder of this user alone: ~/data is writable by others";
    host.answers.auth_state = { ...REFUSED, refusal: { sentence, guidance: null } };
    renderSignIn();
    const shown = await screen.findByTestId("folder-refusal-sentence");
    expect(shown.textContent).toBe(sentence);
    expect(shown.querySelectorAll("wbr").length, "after each slash of the long path").toBe(8);
    expect([...shown.querySelectorAll(".folder-refusal__word")].map((w) => w.textContent)).toEqual(["wt-r12b", "standins-home", "~/data"]);
  });

  it.each([
    {
      row: "still refused, now at another folder, with nothing to do alone",
      answer: { ...REFUSED, refusal: { sentence: "/data/Tarnagent is not a folder of this user alone: /data belongs to another user", guidance: null } },
      block: true,
    },
    { row: "mended", answer: MENDED, block: false },
  ])("Retry asks the host to judge again and shows what it answers ($row)", async ({ row, answer, block }) => {
    verifyAnswers.push(answer);
    renderSignIn();
    await userEvent.click(within(await screen.findByTestId("folder-refusal")).getByRole("button", { name: REFUSAL_TEXT.retry }));
    await vi.waitFor(() => expect(commandsOf(host), row).toContain("session_verify"));
    if (block) {
      await vi.waitFor(() => expect(screen.getByTestId("folder-refusal-sentence").textContent, row).toBe(answer.refusal!.sentence));
      expect(screen.queryByTestId("folder-refusal-guidance"), `${row}: no guidance when nothing mends it alone`).toBeNull();
      expect((screen.getByRole("button", { name: SIGN_IN_TEXT.signIn }) as HTMLButtonElement).disabled, row).toBe(true);
    } else {
      await vi.waitFor(() => expect(screen.queryByTestId("folder-refusal"), row).toBeNull());
      await vi.waitFor(() => expect((screen.getByRole("button", { name: SIGN_IN_TEXT.signIn }) as HTMLButtonElement).disabled, row).toBe(false));
      expect(screen.queryByRole("alert"), `${row}: nothing red stays behind`).toBeNull();
    }
  });
});
