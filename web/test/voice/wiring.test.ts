import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { RESEARCH_KEYS, readSubject } from "../../src/screens/research/api/reads";
import { createQueryClient } from "../../src/shell/queryClient";
import { ui } from "../../src/shell/store";
import type { ClientAction } from "../../src/voice/actions";
import { RELAY_FAILED_TEXT, VoiceEngine } from "../../src/voice/engine";
import { applyDeps, engineDeps, snapshotNow } from "../../src/voice/wiring";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";
import { installFakeHost } from "../../test-support/host";
import reliance from "../../test-support/fixtures/research.state/reliance-done.json";
import opened from "../../test-support/fixtures/research.open/existing.json";
import pending from "../../test-support/fixtures/research.inputs/pending.json";

const opened_ = opened;

describe("opening a research result by voice", () => {
  useConnectedShellWithFakeTimers();

  // The dossier read goes through the page's own reader, so a member the
  // reader drops never reaches the cache the action searches.
  it.each([
    ["a job of a cached dossier opens it", "job-7", "Opened research results for RELIANCE."],
    ["an unknown job is not loaded", "job-8", "That research result is not loaded. Open its dossier in Research."],
  ])("%s", async (_row, jobId, text) => {
    const state = { ...reliance, data: { ...reliance.data, agent_runs: [{ job_id: "job-7" }] } };
    installFakeHost({ operations: { "research.state": state, "research.open": opened } });
    const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    await queryClient.fetchQuery({ queryKey: RESEARCH_KEYS.subject("RELIANCE"), queryFn: () => readSubject("RELIANCE") });
    ui().select("research");
    const deps = applyDeps({ queryClient, localSpeech: () => false, readAloud: () => false, llmKey: () => true });
    expect((await deps.openResult(jobId)).text).toBe(text);
  });
});

describe("opening the evidence form by voice", () => {
  useConnectedShellWithFakeTimers();

  // The core's answer to research.inputs for RELIANCE: its requests name the
  // fields the form asks for; stage keys and kinds are not field names.
  const asked = pending.data.inputs.filter((r) => r.subject === "RELIANCE");
  // The dossier's own read lists the same request, so a match on its stage
  // key would wrongly pass.
  const state = { ...reliance, data: { ...reliance.data, pending_inputs: asked.slice(0, 1) } };

  it.each([
    ["a requested field opens the form on it", "order_book_cr", "Opened the evidence form for order_book_cr.", "order_book_cr"],
    ["the first requested field too", "promoter_pledge_pct", "Opened the evidence form for promoter_pledge_pct.", "promoter_pledge_pct"],
    ["a stage key is not a field", "financials", "That evidence field is not requested by this dossier.", null],
    ["a kind is not a field", "value", "That evidence field is not requested by this dossier.", null],
    ["another subject's field is not requested here", "segment_revenue", "That evidence field is not requested by this dossier.", null],
    ["no field opens the whole form", "", "Opened the evidence form.", ""],
  ])("%s", async (_row, field, text, opened) => {
    const host = installFakeHost({
      operations: {
        "research.state": state,
        "research.open": opened_,
        "research.inputs": { status: 200, data: { ok: true, inputs: asked } },
      },
    });
    const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const deps = applyDeps({ queryClient, localSpeech: () => false, readAloud: () => false, llmKey: () => true });
    expect((await deps.openInputs("RELIANCE", field)).text).toBe(text);
    const reads = host.calls.filter((c: { cmd: string; args: any }) => c.cmd === "core_request" && c.args.operation === "research.inputs");
    expect(reads.map((c: { args: any }) => c.args.query)).toEqual([{ subject: "RELIANCE" }]);
    const workspace = ui().workspace;
    expect(workspace["dossier:RELIANCE:sheet"]).toBe(opened === null ? undefined : "inputs");
    expect(workspace["dossier:RELIANCE:inputField"]).toBe(opened === null ? undefined : opened);
  });

  // A list read a moment ago is still fresh for the app's other reads; the
  // form is judged against the core's answer now.
  it.each([
    ["a field requested since the last read", [], asked, "order_book_cr", "Opened the evidence form for order_book_cr."],
    ["a field no longer requested", asked, [], "order_book_cr", "That evidence field is not requested by this dossier."],
  ])("%s is judged against a fresh read", async (row, cached, now, field, text) => {
    const host = installFakeHost({
      operations: {
        "research.state": state,
        "research.open": opened_,
        "research.inputs": { status: 200, data: { ok: true, inputs: now } },
      },
    });
    const queryClient = createQueryClient();
    queryClient.setQueryData([...RESEARCH_KEYS.inputs, "RELIANCE"], { ok: true, inputs: cached });
    const deps = applyDeps({ queryClient, localSpeech: () => false, readAloud: () => false, llmKey: () => true });
    expect((await deps.openInputs("RELIANCE", field)).text, row).toBe(text);
    const reads = host.calls.filter((c: { cmd: string; args: any }) => c.cmd === "core_request" && c.args.operation === "research.inputs");
    expect(reads.length, `${row}: read now`).toBe(1);
  });

  it("a refused read of the requests opens nothing", async () => {
    installFakeHost({
      operations: {
        "research.state": state,
        "research.open": opened_,
        "research.inputs": { status: 200, data: { ok: false, detail: "The research store is locked." } },
      },
    });
    const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const deps = applyDeps({ queryClient, localSpeech: () => false, readAloud: () => false, llmKey: () => true });
    expect(await deps.openInputs("RELIANCE", "order_book_cr")).toEqual({ ok: false, text: "The research store is locked." });
    expect(ui().workspace["dossier:RELIANCE:sheet"]).toBeUndefined();
  });
});

describe("a voice action whose read or call fails", () => {
  useConnectedShellWithFakeTimers();

  const voiceOps = {
    "voice.sessionCreate": { status: 200, data: { ok: true, session_id: "vs-1", transport: { type: "local" } } },
    "voice.actionReceipt": { status: 200, data: { ok: true } },
  };
  const research = { "research.state": reliance, "research.open": opened_ };
  // What the host answers when the core cannot be reached, and when the relay
  // refuses the core's answer.
  const failures: Array<[string, unknown]> = [
    ["transport failure", { error: { kind: "transport", detail: "Connection refused.", status: null } }],
    ["relay refusal", { error: { kind: "bad_status", detail: "control API returned HTTP 500", status: 500 } }],
  ];
  // Each confirmed action and the operation its apply step reads or calls.
  const actions: Array<[string, string, Record<string, string>]> = [
    ["portfolio_sync", "portfolio.overview", {}],
    ["research_restart", "research.restart", { subject: "RELIANCE" }],
    ["provider_recheck", "providers.capability", { provider: "kite" }],
    ["research_submit_input", "research.inputs", { subject: "RELIANCE", field: "order_book_cr" }],
  ];
  const rows = actions.flatMap(([id, operation, args]) => failures.map(([how, answer]) => [`${id}, ${how}`, id, operation, args, answer] as const));

  it.each(rows)("%s: receipted as failed after Confirm", async (row, id, operation, args, answer) => {
    const host = installFakeHost({ operations: { ...voiceOps, ...research, [operation]: answer } });
    const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const env = { queryClient, localSpeech: () => false, readAloud: () => false, llmKey: () => true };
    const engine = new VoiceEngine(engineDeps(env));
    const action: ClientAction = {
      action_id: id,
      call_id: `call-${id}`,
      context_revision: (await snapshotNow(env, false)).context_revision,
      arguments: args,
      risk_class: "",
      requires_confirmation: true,
      reason: "",
    };
    await engine.handleAction(action);
    expect(engine.getView().confirmation?.call_id, row).toBe(`call-${id}`);
    await expect(engine.confirm(), row).resolves.toBeUndefined();
    const sent = host.calls
      .filter((c: { cmd: string; args: any }) => c.cmd === "core_request" && c.args.operation === "voice.actionReceipt")
      .map((c: { args: any }) => c.args.body.receipt);
    expect(sent.map((r: any) => [r.call_id, r.status, r.summary]), row).toEqual([[`call-${id}`, "failed", RELAY_FAILED_TEXT]]);
    expect(engine.getView(), row).toMatchObject({ receipts: [RELAY_FAILED_TEXT], applying: false, error: null });
  });
});
