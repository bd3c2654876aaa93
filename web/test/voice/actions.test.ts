import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import {
  ACTION_IDS,
  actionLabel,
  argumentLines,
  type ClientAction,
  confirmationText,
  REFUSED_TEXT,
  STALE_TEXT,
  verdictOf,
} from "../../src/voice/actions";
import { buildSnapshot, contextRevision, type ContextFields, kiteCapability, researchIdentity } from "../../src/voice/context";

const REV = "sha256:current";
const action = (id: string, args: Record<string, string>, over: Partial<ClientAction> = {}): ClientAction => ({
  action_id: id,
  call_id: "c1",
  context_revision: REV,
  arguments: args,
  risk_class: "",
  requires_confirmation: false,
  reason: "",
  ...over,
});

describe("the verdict on a client action", () => {
  const rows: Array<[string, ClientAction, string[], boolean, ReturnType<typeof verdictOf>]> = [
    ["an unknown id", action("place_order", { symbol: "INFY" }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["an extra argument", action("app_open_holding", { symbol: "INFY", qty: "1" }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["a 301-character argument", action("app_open_dossier", { subject: "A".repeat(301) }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["300 characters are fine", action("app_open_dossier", { subject: "A".repeat(300) }), [], false, { kind: "apply", status: "executed" }],
    ["a control character", action("app_open_dossier", { subject: "INFY\u0007" }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["a new line", action("app_open_dossier", { subject: "IN\nFY" }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["an upper-case web address", action("app_navigate", { target: "HTTPS://example.test" }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["http", action("app_navigate", { target: "http://x" }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["a file address", action("app_navigate", { target: "file:/etc/passwd" }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["a blank required argument", action("app_open_dossier", { subject: "   " }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["a missing required argument", action("app_apply_filter", { target: "portfolio" }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["an empty call id", action("app_navigate", { target: "news" }, { call_id: "" }), [], false, { kind: "denied", text: REFUSED_TEXT }],
    ["an optional argument", action("research_start", { subject: "INFY", lens: "value" }), [], false, { kind: "apply", status: "executed" }],
    ["a repeated call id", action("app_navigate", { target: "news" }), ["c1"], false, { kind: "duplicate", text: REFUSED_TEXT }],
    ["a risky action with an old revision", action("research_restart", { subject: "INFY" }, { context_revision: "sha256:old" }), [], true, { kind: "stale", text: STALE_TEXT }],
    ["a none-risk action ignores the revision", action("app_navigate", { target: "news" }, { context_revision: "sha256:old" }), [], false, { kind: "apply", status: "executed" }],
    ["confirmation first", action("research_restart", { subject: "INFY" }), [], false, { kind: "confirm" }],
    ["confirmed", action("research_restart", { subject: "INFY" }), [], true, { kind: "apply", status: "confirmed" }],
    ["the model cannot waive confirmation", action("chat_clear_history", {}, { requires_confirmation: false }), [], false, { kind: "confirm" }],
  ];
  it.each(rows)("%s", (row, a, handled, confirmed, expected) => {
    expect(verdictOf(a, new Set(handled), REV, confirmed), row).toEqual(expected);
  });
});

describe("the confirmation box", () => {
  const rows: Array<[string, ClientAction, string]> = [
    ["restart", action("research_restart", { subject: "INFY" }), "Restarts research for INFY from stage 1. Existing stage findings for the current revision are discarded."],
    ["redo without subject text", action("research_redo_stage", { subject: " ", stage: "3" }), "Re-runs stage 3 for the subject. Later stages may be invalidated."],
    ["clear chat", action("chat_clear_history", {}), "Deletes the durable chat transcript. Facts and research dossiers stay."],
    ["another id", action("app_navigate", { target: "news" }), "Confirms app_navigate."],
  ];
  it.each(rows)("describes %s", (row, a, text) => {
    expect(confirmationText(a), row).toBe(text);
  });

  it("lists arguments sorted by key and labels unknown ids", () => {
    expect(argumentLines(action("research_redo_stage", { subject: "INFY", stage: "2" }))).toEqual(["stage: 2", "subject: INFY"]);
    expect(actionLabel("research_restart")).toBe("Restart research revision");
    expect(actionLabel("toString")).toBe("Review unavailable action");
    expect(ACTION_IDS).toHaveLength(14);
  });
});

describe("the context revision", () => {
  const fields: ContextFields = {
    activeJobs: ["TCS", "INFY"],
    currentSurface: "research",
    focusedEntity: "INFY",
    focusedExchange: "",
    pendingInputs: ["req-b", "req-a"],
    researchIdentity: "",
  };
  const sha = (text: string) => `sha256:${createHash("sha256").update(text, "utf8").digest("hex")}`;

  it.each([
    [
      "optional keys left out when empty, lists sorted",
      fields,
      '{"active_jobs":["INFY","TCS"],"current_surface":"research","focused_entity":"INFY","pending_inputs":["req-a","req-b"]}',
    ],
    [
      "optional keys in their places when set",
      { ...fields, focusedExchange: "NSE", researchIdentity: "dossier:7:revision:2:updated::stage:3", focusedEntity: "Café" },
      '{"active_jobs":["INFY","TCS"],"current_surface":"research","focused_entity":"Café","focused_exchange":"NSE","pending_inputs":["req-a","req-b"],"research_identity":"dossier:7:revision:2:updated::stage:3"}',
    ],
  ])("%s", async (row, f, json) => {
    expect(await contextRevision(f), row).toBe(sha(json));
  });

  it.each([
    ["never read", undefined, "unknown"],
    ["connected and fresh", { connected: true, fresh: true, pinned: "AB1234" }, "verified"],
    ["connected, not fresh", { connected: true, fresh: false, pinned: "AB1234" }, "expired"],
    ["pinned, no session", { connected: false, fresh: false, pinned: "AB1234" }, "stored"],
    ["nothing", { connected: false, fresh: false, pinned: null }, "none"],
  ] as const)("the Kite capability: %s", (_row, status, want) => {
    expect(kiteCapability(status)).toBe(want);
  });

  it("is the same value the snapshot carries, and the research identity writes missing values as empty", async () => {
    expect(researchIdentity({ id: 7, revision: 2, updatedTs: null, revisedAt: "2026-01-02", stage: null })).toBe(
      "dossier:7:revision:2:updated:2026-01-02:stage:",
    );
    const snapshot = await buildSnapshot({
      ...fields,
      pendingInputs: ["req-b", "req-a", "req-b"],
      generatedAt: new Date(Date.UTC(2026, 0, 2, 3, 4, 5)),
      appVersion: "0.2.18",
      researchState: { subject: "S".repeat(130), stage: "", status: "running" },
      llm: "ready",
      kite: "none",
    });
    expect(snapshot.context_revision).toBe(await contextRevision(fields));
    expect(snapshot.pending_inputs).toEqual(["req-a", "req-b"]);
    expect(snapshot.generated_at).toBe("2026-01-02T03:04:05.000Z");
    expect(snapshot.research_state.subject).toHaveLength(120);
    expect(snapshot.allowed_action_ids).toHaveLength(14);
  });
});
