// The operation bridge: every core operation the page calls goes through
// `callOperation`, which checks the query against the operation table, keeps
// the request id unique while in flight, relays cancel signals to the host,
// turns every failure into a BridgeError and closes the direction runs an
// answer's texts leave open. Cancelling all operations bumps a generation,
// so any answer that arrives afterwards ends as "cancelled".
import type { z } from "zod";
import { OPERATIONS } from "../generated/operations";
import { invoke } from "../host/host";
import { closeAnswerRuns, closeDirectionRuns } from "../shared/bidi";
import { OPERATION_EVENTS, recordInterfaceEvent } from "./interfaceEvents";
import { nextRequestId } from "./requestIds";

export const CANCELLED_TEXT = "Request cancelled.";
export const DUPLICATE_TEXT = "This request is already in flight.";

/** How long the surfaces that send these operations wait for one call. */
export const CLIENT_DEADLINES_MS: Readonly<Record<string, number>> = {
  // The relay's chat turn time-out plus one second, so the relay always answers first.
  "chat.send": 1_561_000,
  "research.advance": 1_560_000,
};

export class BridgeError extends Error {
  override readonly name = "BridgeError";
  constructor(
    readonly kind: string,
    detail: string,
    readonly status: number | null = null,
  ) {
    super(detail);
  }
  get busy(): boolean {
    return this.kind === "busy";
  }
}

export interface OperationCall {
  query?: Record<string, unknown> | null;
  body?: unknown;
  requestId?: number;
  signal?: AbortSignal;
}

export interface OperationAnswer<T = unknown> {
  status: number;
  data: T;
}

let generation = 0;
const inFlight = new Set<number>();

const cancelled = () => new BridgeError("cancelled", CANCELLED_TEXT);

function asBridgeError(reason: unknown): BridgeError {
  if (reason instanceof BridgeError) return reason;
  if (reason && typeof reason === "object") {
    const r = reason as { kind?: unknown; detail?: unknown; status?: unknown };
    if (typeof r.kind === "string" && typeof r.detail === "string") {
      return new BridgeError(r.kind, closeDirectionRuns(r.detail), typeof r.status === "number" ? r.status : null);
    }
  }
  return new BridgeError("transport", String(reason));
}

export async function callOperation<T = unknown>(operation: string, call: OperationCall = {}): Promise<OperationAnswer<T>> {
  const route = OPERATIONS[operation];
  if (call.query && route) {
    for (const key of Object.keys(call.query)) {
      if (!route.query.includes(key)) {
        throw new BridgeError("bad_query", `operation '${operation}' does not accept query parameter '${key}'`);
      }
    }
  }
  const event = OPERATION_EVENTS[operation];
  if (event) recordInterfaceEvent(event);

  const started = generation;
  const requestId = call.requestId ?? nextRequestId();
  const { signal } = call;
  if (signal?.aborted) throw cancelled();
  if (inFlight.has(requestId)) throw new BridgeError("duplicate_request_id", DUPLICATE_TEXT);
  inFlight.add(requestId);
  const onAbort = () => {
    invoke("cancel_core_request", { requestId }).catch(() => {});
  };
  signal?.addEventListener("abort", onAbort, { once: true });
  const stale = () => generation !== started || signal?.aborted === true;
  try {
    const answer = await invoke("core_request", {
      operation,
      query: call.query ?? null,
      body: call.body ?? null,
      requestId,
    });
    if (stale()) throw cancelled();
    const [status, data] = answer as [number, unknown];
    // The core quotes users and sources: no text of its answers may leave a
    // direction run open to turn around what the page shows after it.
    return { status, data: closeAnswerRuns(data) as T };
  } catch (reason) {
    if (stale()) throw cancelled();
    throw asBridgeError(reason);
  } finally {
    inFlight.delete(requestId);
    signal?.removeEventListener("abort", onAbort);
  }
}

/** Calls the bridge and checks the answer's data against the screen's declared shape. */
export async function callChecked<S extends z.ZodType>(
  schema: S,
  operation: string,
  call: OperationCall = {},
): Promise<OperationAnswer<z.infer<S>>> {
  const answer = await callOperation(operation, call);
  const checked = schema.safeParse(answer.data);
  if (!checked.success) {
    const issue = checked.error.issues[0];
    const where = issue && issue.path.length > 0 ? ` at ${issue.path.map(String).join(".")}` : "";
    throw new Error(`Core sent unreadable ${operation}${where}: ${issue?.message || "invalid"}`);
  }
  return { status: answer.status, data: checked.data };
}

/** Cancels every operation in flight; their answers end as "cancelled". */
export function cancelAllOperations(): void {
  generation += 1;
  for (const requestId of inFlight) invoke("cancel_core_request", { requestId }).catch(() => {});
  inFlight.clear();
}
