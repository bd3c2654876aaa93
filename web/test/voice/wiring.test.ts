import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { RESEARCH_KEYS, readSubject } from "../../src/screens/research/api/reads";
import { ui } from "../../src/shell/store";
import { applyDeps } from "../../src/voice/wiring";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";
import { installFakeHost } from "../../test-support/host";
import reliance from "../../test-support/fixtures/research.state/reliance-done.json";
import opened from "../../test-support/fixtures/research.open/existing.json";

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
