import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ui } from "../../src/shell/store";
import { VoiceOverlay } from "../../src/voice/VoiceOverlay";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";
import { installFakeHost, settle } from "../../test-support/host";

type Op = { operation: string; body: any; requestId: number };

function core(turn: (body: any) => unknown, options: { localSpeech?: boolean; keyPresent?: boolean; session?: () => unknown } = {}) {
  const ops: Op[] = [];
  const answers: Record<string, (body: any) => unknown> = {
    "state.get": () => ({ llm: { provider: "openai", key_set: true } }),
    "voice.sessionCreate": options.session ?? (() => ({ ok: true, session_id: "vs-9", transport: { type: "local", gemini_live_available: false } })),
    "voice.context": () => ({ ok: true }),
    "voice.turn": turn,
    "voice.actionReceipt": () => ({ ok: true }),
    "voice.sessionEnd": () => ({ ok: true }),
    "voice.abort": () => ({ ok: true }),
  };
  const host = installFakeHost({
    answers: {
      bootstrap: { local_speech: options.localSpeech ?? false },
      voice_live_prepare: null,
      secret_status: { scope: "voice", secrets: [{ name: "VOICE_GEMINI_API_KEY", present: options.keyPresent ?? false, enabled: true }] },
      speech_stop: null,
      cancel_core_request: null,
    },
    handlers: {
      core_request: (args: { operation: string; body: any; requestId: number }) => {
        ops.push(args);
        const answer = answers[args.operation];
        if (!answer) throw `no fixture for ${args.operation}`;
        return Promise.resolve(answer(args.body)).then((data) => [200, data]);
      },
    },
  });
  return { host, ops };
}

function mount(client = new QueryClient({ defaultOptions: { queries: { retry: false } } })) {
  return render(
    <QueryClientProvider client={client}>
      <VoiceOverlay hidden={false} />
    </QueryClientProvider>,
  );
}

// The snapshot is hashed with Web Crypto, which answers off the main
// thread: wait for the turn to finish rather than for a number of ticks.
const ask = async (text: string) => {
  fireEvent.change(screen.getByLabelText("Question or transcript"), { target: { value: text } });
  fireEvent.click(screen.getByRole("button", { name: "Send" }));
  await vi.waitFor(() => expect(document.querySelector(".voice-caption--assistant")).not.toBeNull(), { timeout: 10_000 });
  await act(() => settle(40));
};

describe("the voice overlay", () => {
  useConnectedShellWithFakeTimers();

  it("shows the missing live key from the vault, answers a typed turn as text, and confirms through the box", async () => {
    const { ops } = core((body) => ({
      ok: true,
      turn_id: body.turn_id,
      display_text: "<b>Refresh</b> it?",
      speech_text: "",
      data_points: [{ field: "last_price", value: 1510.5, unit: "INR", subject: "INFY", freshness: "delayed", source: "nse" }],
      client_actions: [
        { action_id: "research_redo_stage", call_id: "r1", context_revision: "x", arguments: { subject: "INFY", stage: "3" }, risk_class: "destructive", requires_confirmation: true, reason: "" },
      ],
    }));
    mount();
    await act(() => settle(40));
    expect(
      screen.getByText(
        "Tarn Live couldn't start on your account. You can add your own Gemini Live key in Settings → Models. Until then, type your question below.",
      ),
    ).toBeTruthy();
    await ask("redo stage 3 of INFY");
    const turn = ops.find((o) => o.operation === "voice.turn")!;
    expect(turn.body).toMatchObject({ session_id: "vs-9", transcript: "redo stage 3 of INFY", locale: "en-IN" });
    expect(turn.body.context_revision).toMatch(/^sha256:[0-9a-f]{64}$/);
    expect(turn.body.client_context.context_revision).toBe(turn.body.context_revision);
    expect(typeof turn.requestId).toBe("number");
    // Model text stays text.
    expect(screen.getAllByText("<b>Refresh</b> it?").length).toBeGreaterThan(0);
    expect(document.querySelector(".voice b")).toBeNull();
    expect(screen.getByText("INFY 1510.5 INR · delayed · nse")).toBeTruthy();
    // The revision differs from the answer's "x": a stale destructive action is refused, not confirmed.
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.getByText("The screen or active research changed. Ask again before applying this action.")).toBeTruthy();
  });

  it("Cancel in the confirmation box lists Cancelled and sends a denied receipt", async () => {
    let revision = "";
    const { ops } = core((body) => {
      revision = body.context_revision;
      return {
        ok: true,
        turn_id: body.turn_id,
        display_text: "Shall I clear the chat?",
        client_actions: [
          { action_id: "research_redo_stage", call_id: "k1", context_revision: revision, arguments: { subject: "INFY", stage: "3" }, risk_class: "destructive", requires_confirmation: true, reason: "" },
        ],
      };
    }, { localSpeech: true });
    mount();
    await act(() => settle(40));
    await ask("redo");
    const box = screen.getByRole("alertdialog", { name: "Confirm research_redo_stage" });
    expect(within(box).getByText("Re-runs stage 3 for INFY. Later stages may be invalidated.")).toBeTruthy();
    expect(within(box).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["stage: 3", "subject: INFY"]);
    expect(document.querySelector(".voice")?.getAttribute("data-phase")).toBe("confirming");
    expect((screen.getByRole("button", { name: "Resume microphone" }) as HTMLButtonElement).disabled, "no listening under the box").toBe(true);
    fireEvent.click(within(box).getByRole("button", { name: "Cancel" }));
    await act(() => settle(40));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(within(screen.getByRole("list", { name: "Action results" })).getByText("Cancelled")).toBeTruthy();
    const receipt = ops.filter((o) => o.operation === "voice.actionReceipt").at(-1)!;
    expect(receipt.body).toMatchObject({ session_id: "vs-9", receipt: { call_id: "k1", action_id: "research_redo_stage", status: "denied", summary: "Cancelled" } });
    expect(screen.getByRole("button", { name: "Review stage to redo · handled" })).toBeTruthy();
  });

  it("says the core is still starting when no session can be made, and a later turn that makes one clears that", async () => {
    let refuse = true;
    core((body) => ({ ok: true, turn_id: body.turn_id, display_text: "Hello" }), {
      keyPresent: true,
      session: () => {
        if (refuse) throw "The core is not reachable.";
        return { ok: true, session_id: "vs-10" };
      },
    });
    mount();
    const starting = "The local core is still starting. Your last request is kept here to copy or retry.";
    await vi.waitFor(() => expect(screen.getByRole("alert").textContent).toBe(starting));
    expect(screen.queryByText(/Tarn Live couldn't start/)).toBeNull();
    refuse = false;
    await ask("hello");
    expect(screen.queryByText(starting)).toBeNull();
  });

  it("draws an assistant caption from the Markdown subset and opens only safe citations", async () => {
    const { host } = core((body) => ({
      ok: true,
      turn_id: body.turn_id,
      display_text: "Prices are **delayed**. See [the quote](http://nseindia.example/q) or [this](http://localhost:8080/x).",
      speech_text: "",
      citations: [
        { url: "http://nseindia.example/notice", title: "NSE notice", receipt_id: "r1" },
        { url: "https://user:pw@filings.example/x", title: "With a login", receipt_id: "r2" },
        { url: "https://192.168.1.1/admin", title: "Router", receipt_id: "" },
        { url: "file:///etc/passwd", title: "File", receipt_id: "r4" },
      ],
    }));
    mount();
    await act(() => settle(40));
    await ask("how fresh is my book");
    const caption = document.querySelector(".voice-caption--assistant")!;
    expect(caption.querySelector("strong")?.textContent).toBe("delayed");
    const links = [...caption.querySelectorAll("a")].map((a) => a.getAttribute("href"));
    expect(links).toEqual(["https://nseindia.example/q"]);
    expect(caption.textContent).toContain("this");
    // Citations: the http one opens upgraded; the others are only named.
    const sources = within(screen.getByRole("list", { name: "Sources" }));
    expect(sources.getAllByRole("button").map((b) => b.textContent)).toEqual(["NSE notice"]);
    expect(sources.getAllByText(/^Evidence /).map((e) => e.textContent)).toEqual(["Evidence r2", "Evidence 3", "Evidence r4"]);
    fireEvent.click(sources.getByRole("button", { name: "NSE notice" }));
    await act(() => settle(10));
    expect(host.calls.filter((c: { cmd: string }) => c.cmd === "open_external").map((c: { args: unknown }) => c.args)).toEqual([
      { url: "https://nseindia.example/notice" },
    ]);
  });

  // While a stock run goes on, the orb's nine ticks show where its dossier
  // stands, however many turns the run took to get there. An offering's run
  // has no stock stages, even when a dossier of the same name is cached.
  it.each([
    ["the stage in progress", "stock", { stage_cursor: "moat", status: "running" }, 3],
    ["a dossier filed in full", "stock", { stage_cursor: "synthesis", status: "complete" }, 9],
    ["a dossier not read yet", "stock", null, 0],
    ["an IPO run named as a cached stock dossier", "ipo", { stage_cursor: "moat", status: "running" }, 0],
  ] as const)("researching lights the ticks up to the run's stage: %s", async (row, kind, dossier, lit) => {
    core(() => new Promise(() => {}));
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    if (dossier) client.setQueryData(["research", "subject", "RELIANCE"], { ok: true, dossier: { subject: "RELIANCE", ...dossier } });
    ui().claimRun(kind, "RELIANCE");
    ui().noteRunTurn(ui().activeRun!.id, 7);
    mount(client);
    await act(() => settle(40));
    fireEvent.change(screen.getByLabelText("Question or transcript"), { target: { value: "how far along is it" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await vi.waitFor(() => expect(document.querySelector(".presence__orb--researching")).not.toBeNull(), { timeout: 10_000 });
    expect(document.querySelectorAll(".presence__tick"), row).toHaveLength(9);
    expect(document.querySelectorAll(".presence__tick--lit"), row).toHaveLength(lit);
  });

  it("ends the session when voice closes", async () => {
    const { ops } = core((body) => ({ ok: true, turn_id: body.turn_id }));
    const view = mount();
    await act(() => settle(40));
    act(() => ui().setVoiceOpen(false));
    view.unmount();
    await act(() => settle(40));
    expect(ops.filter((o) => o.operation === "voice.sessionEnd").map((o) => o.body)).toEqual([{ session_id: "vs-9" }]);
  });
});
