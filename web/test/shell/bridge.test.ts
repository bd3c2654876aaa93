import { afterEach, describe, expect, it } from "vitest";
import { z } from "zod";
import { OPERATIONS } from "../../src/generated/operations";
import { setHostBridge } from "../../src/host/host";
import { BridgeError, callChecked, callOperation, cancelAllOperations } from "../../src/shell/bridge";
import { commandsOf, installFakeHost, settle } from "../../test-support/host";

afterEach(() => setHostBridge(null));

const failure = (promise: Promise<unknown>) =>
  promise.then(
    () => null,
    (e: BridgeError) => ({ name: e.name, kind: e.kind, message: e.message, status: e.status ?? null }),
  );

describe("the operation table", () => {
  it("holds the 90 relayed routes, none host-only, with their query keys and 400 flags", () => {
    expect(Object.keys(OPERATIONS)).toHaveLength(90);
    expect(OPERATIONS["shutdown"]).toBeUndefined();
    expect(OPERATIONS["marketMove.report"]).toMatchObject({ method: "GET", query: ["run_id", "session_date"], accepts400: true });
    expect(OPERATIONS["chat.send"]?.timeout).toBe("chat_turn");
  });
});

describe("the operation bridge", () => {
  it("refuses a query key outside the route before any host call", async () => {
    const host = installFakeHost({ answers: { core_request: [200, {}] } });
    expect(await failure(callOperation("chat.history", { query: { limit: 5, page: 2 } }))).toEqual({
      name: "BridgeError",
      kind: "bad_query",
      message: "operation 'chat.history' does not accept query parameter 'page'",
      status: null,
    });
    expect(host.calls).toEqual([]);
  });

  it("sends the operation with null query and body and answers {status, data}", async () => {
    const host = installFakeHost({ answers: { core_request: [200, { ok: true }] } });
    expect(await callOperation("state.get", { requestId: 7 })).toEqual({ status: 200, data: { ok: true } });
    expect(host.calls[0].args).toEqual({ operation: "state.get", query: null, body: null, requestId: 7 });
  });

  it("records the operation's interface event", async () => {
    const host = installFakeHost({ answers: { core_request: [200, {}], diagnostics_event: null } });
    await callOperation("research.redoStage", { body: {} });
    await settle();
    expect(host.calls.find((c: { cmd: string }) => c.cmd === "diagnostics_event")?.args).toEqual({ event: "research.redo" });
  });

  it("refuses an id already in flight", async () => {
    let release!: (v: unknown) => void;
    installFakeHost({ handlers: { core_request: () => new Promise((r) => (release = r)) } });
    const first = callOperation("state.get", { requestId: 42 });
    expect(await failure(callOperation("state.get", { requestId: 42 }))).toMatchObject({
      kind: "duplicate_request_id",
      message: "This request is already in flight.",
    });
    release([200, 1]);
    expect(await first).toEqual({ status: 200, data: 1 });
    // Free again once answered.
    release = () => {};
    const again = callOperation("state.get", { requestId: 42 });
    release([200, 2]);
    expect(await again).toEqual({ status: 200, data: 2 });
  });

  it("a fired cancel signal calls cancel_core_request and ends cancelled", async () => {
    let release!: (v: unknown) => void;
    const host = installFakeHost({
      handlers: { core_request: () => new Promise((r) => (release = r)) },
      answers: { cancel_core_request: null },
    });
    const abort = new AbortController();
    const call = failure(callOperation("state.get", { requestId: 9, signal: abort.signal }));
    abort.abort();
    release([200, "late"]);
    expect(await call).toMatchObject({ kind: "cancelled", message: "Request cancelled." });
    expect(host.calls.find((c: { cmd: string }) => c.cmd === "cancel_core_request")?.args).toEqual({ requestId: 9 });

    // Already fired: no host call at all.
    const before = host.calls.length;
    expect(await failure(callOperation("state.get", { signal: abort.signal }))).toMatchObject({ kind: "cancelled" });
    expect(host.calls.length).toBe(before);
  });

  it("an answer arriving after everything was cancelled ends cancelled although the host succeeded", async () => {
    let release!: (v: unknown) => void;
    const host = installFakeHost({
      handlers: { core_request: () => new Promise((r) => (release = r)), cancel_core_request: () => Promise.reject("gone") },
    });
    const call = failure(callOperation("state.get", { requestId: 11 }));
    cancelAllOperations(); // what "core://starting" does
    release([200, { fine: true }]);
    expect(await call).toMatchObject({ kind: "cancelled", message: "Request cancelled." });
    expect(commandsOf(host)).toEqual(["core_request", "cancel_core_request"]);
  });

  const rejections: [name: string, reason: unknown, expected: object][] = [
    ["the host's error object", { kind: "busy", detail: "The core is busy.", status: 503 }, { kind: "busy", message: "The core is busy.", status: 503 }],
    ["an error object without status", { kind: "decoding", detail: "bad json" }, { kind: "decoding", message: "bad json", status: null }],
    ["a plain text", "core_request is not available yet.", { kind: "transport", message: "core_request is not available yet.", status: null }],
    ["an object without a text detail", { kind: "x", detail: 5 }, { kind: "transport", message: "[object Object]" }],
    ["an ACL refusal", "Command core_request not allowed by ACL", { kind: "transport", message: "Command core_request not allowed by ACL" }],
  ];
  it.each(rejections)("maps a rejection: %s", async (name, reason, expected) => {
    installFakeHost({ handlers: { core_request: () => Promise.reject(reason) } });
    const got = await failure(callOperation("state.get"));
    expect(got, name).toMatchObject({ name: "BridgeError", ...expected });
  });

  it("closes the direction runs the texts of an answer or a refusal leave open", async () => {
    installFakeHost({ answers: { core_request: [200, { ok: true, dossiers: [{ subject: "ABC\u202EXYZ", id: 3 }, { subject: "\u2066TATA steel" }] }] } });
    expect((await callOperation("research.state")).data).toEqual({
      ok: true,
      dossiers: [{ subject: "ABC\u202EXYZ\u202C", id: 3 }, { subject: "\u2066TATA\u2069 steel" }],
    });
    installFakeHost({ handlers: { core_request: () => Promise.reject({ kind: "bad_status", detail: "No dossier for \u202EXYZ", status: 404 }) } });
    expect(await failure(callOperation("research.state"))).toMatchObject({ message: "No dossier for \u202EXYZ\u202C" });
  });

  it("busy is a BridgeError flag", () => {
    expect(new BridgeError("busy", "x", 503).busy).toBe(true);
    expect(new BridgeError("bad_status", "x", 500).busy).toBe(false);
  });
});

describe("checked answers", () => {
  const Shape = z.object({ holdings: z.array(z.object({ symbol: z.string() })) });
  const cases: [name: string, data: unknown, text: RegExp][] = [
    ["a nested problem names its path", { holdings: [{ symbol: 3 }] }, /^Core sent unreadable portfolio\.overview at holdings\.0\.symbol: .+/],
    ["a problem at the root has no path", "text", /^Core sent unreadable portfolio\.overview: .+/],
  ];
  it.each(cases)("%s", async (name, data, text) => {
    installFakeHost({ answers: { core_request: [200, data] } });
    await expect(callChecked(Shape, "portfolio.overview"), name).rejects.toThrow(text);
  });

  it("answers the checked data", async () => {
    installFakeHost({ answers: { core_request: [200, { holdings: [{ symbol: "INFY" }] }] } });
    expect(await callChecked(Shape, "portfolio.overview")).toEqual({ status: 200, data: { holdings: [{ symbol: "INFY" }] } });
  });
});
