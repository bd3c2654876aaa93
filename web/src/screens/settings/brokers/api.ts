// What the broker setup sheet asks of the core and the host, and what its
// actions make stale. Every sheet action is one mutation: whatever steps it
// takes, it marks the same reads stale once when it settles on a live sheet;
// the sheet then reads its connection and broker again.
import { type QueryClient, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { invoke } from "../../../host/host";
import { failureText } from "../../../shared/schemas";
import { settingsInvoke } from "../api/answers";
import type { Outcome } from "../../../shared/parts";
import { BROKERS_KEY, brokerCall } from "./calls";
import { syncAndWait } from "./flows";
import { type Broker, type Connection, type ImportKind, SEARCH_PAGE, authBeginArgs } from "./model";

/** Reads every action may change: connections, portfolio, capabilities and the core state. */
export const STALE_AFTER_ACTION: readonly (readonly unknown[])[] = [BROKERS_KEY, ["portfolio"], ["providers.capability"], ["capability"], ["state.get"]];

/** One step of the sheet: a receipt text, an outcome, or nothing to say. */
export type SheetStep = () => Promise<string | Outcome | null>;

interface ActionCall {
  step: SheetStep;
  /** False once the sheet is gone: nothing is marked stale for a closed sheet. */
  live(): boolean;
}

const asOutcome = (result: string | Outcome | null): Outcome | null => (typeof result === "string" ? { ok: true, text: result } : result);

/** The sheet's one action mutation; it settles on an outcome and never rejects. */
export function useSheetAction() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: ({ step }: ActionCall): Promise<Outcome | null> =>
      step().then(asOutcome, (reason: unknown) => ({ ok: false, text: failureText(reason) })),
    onSuccess: (_outcome, { live }) => {
      if (!live()) return;
      for (const key of STALE_AFTER_ACTION) void queryClient.invalidateQueries({ queryKey: [...key] });
    },
  });
}

export interface SheetRead {
  connections: readonly Connection[];
  broker: Broker | null;
}

/** Reads the connection list (through the shared cache) and the broker's detail. */
export async function readSheet(queryClient: QueryClient, brokerId: string): Promise<SheetRead> {
  const [list, detail] = await Promise.all([
    queryClient.fetchQuery({ queryKey: BROKERS_KEY, queryFn: () => brokerCall("brokers.connections"), retry: false }),
    brokerCall("brokers.detail", { query: { broker_id: brokerId } }),
  ]);
  return { connections: list.connections ?? [], broker: detail.broker ?? null };
}

export function useSheetRead(brokerId: string) {
  const queryClient = useQueryClient();
  return useCallback(() => readSheet(queryClient, brokerId), [queryClient, brokerId]);
}

// ---- the calls an action's steps make ----

export const createConnection = (brokerId: string, label: string, connectionKind: "api" | "import") =>
  brokerCall("brokers.create", { body: { broker_id: brokerId, label, connection_kind: connectionKind } });

export const beginLogin = (args: Parameters<typeof authBeginArgs>[0]): Promise<unknown> => invoke("broker_auth_begin", authBeginArgs(args));

/** Asks the host to cancel a running login; a failure to do so changes nothing here. */
export const cancelLogin = (requestId: number): void => void invoke("broker_auth_cancel", { requestId }).catch(() => {});

export const syncConnection = (connectionId: string, resource: string, confirmEmpty: boolean, stopped: () => boolean) =>
  syncAndWait(brokerCall, connectionId, resource, confirmEmpty, stopped);

export const useForMarketData = (connectionId: string) =>
  brokerCall("brokers.marketData", { body: { connection_id: connectionId, verify_history: true } });

export const chooseCsv = () => settingsInvoke("import_csv", { extensions: ["csv"] });

export const choosePdf = (): Promise<unknown> => invoke("import_pdf");

export const previewCsv = (connectionId: string, csv: string, resource: ImportKind, columns: Record<string, string> | null) =>
  brokerCall("brokers.importPreview", { body: { connection_id: connectionId, csv, resource, ...(columns ? { columns } : {}) } });

export const previewPdf = (connectionId: string, base64: string, password: string, custodyAccount: string) =>
  brokerCall("brokers.importPreview", {
    body: { connection_id: connectionId, document_base64: base64, password, custody_account: custodyAccount },
  });

export const commitImport = (connectionId: string, previewId: string | null | undefined, confirmEmpty: boolean, confirmOverlap: boolean) =>
  brokerCall("brokers.importCommit", {
    body: { connection_id: connectionId, preview_id: previewId, confirm_empty: confirmEmpty, confirm_overlap: confirmOverlap },
  });

export const disconnectConnection = (connectionId: string): Promise<unknown> => invoke("broker_disconnect", { connectionId });

// ---- the broker list and its search ----

/** One page of the broker search, with the registration directory when asked. */
export const useBrokerSearch = (q: string, cursor: number, registry: boolean) =>
  useQuery({
    queryKey: ["brokers.search", q, cursor, registry],
    queryFn: () =>
      brokerCall("brokers.search", {
        query: { q, cursor: String(cursor), limit: String(SEARCH_PAGE), ...(registry ? { include_registrations: "1" } : {}) },
      }),
  });

/** The connections, read while the core is connected. */
export const useConnections = (enabled: boolean) =>
  useQuery({ queryKey: BROKERS_KEY, queryFn: () => brokerCall("brokers.connections"), enabled });

export const readBrokerDetail = (brokerId: string) => brokerCall("brokers.detail", { query: { broker_id: brokerId } });

/** Disconnects a connection; settled or not, the connections and the portfolio are read again. */
export function useDisconnect() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (connectionId: string) => disconnectConnection(connectionId),
    onSettled: () =>
      Promise.all([
        queryClient.invalidateQueries({ queryKey: BROKERS_KEY }),
        queryClient.invalidateQueries({ queryKey: ["portfolio"] }),
      ]),
  });
}
