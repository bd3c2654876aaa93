// The setup sheet's actions: each runs its steps against the host and the
// core and reports every result to the sheet's state machine, which decides
// what still counts. Steps read the machine's state at the moment they need
// it, never a value captured when the button was pressed. The chosen
// statement PDF and its password live only in the keeper here.
import { useCallback, useEffect, useReducer, useRef } from "react";
import { nextRequestId } from "../../../../shell/requestIds";
import type { Outcome } from "../../../../shared/parts";
import {
  beginLogin,
  cancelLogin,
  choosePdf,
  chooseCsv,
  commitImport,
  createConnection,
  disconnectConnection,
  previewCsv,
  previewPdf,
  type SheetStep,
  syncConnection,
  useForMarketData,
  useSheetAction,
  useSheetRead,
} from "../api";
import { StatementKeeper, type Statement } from "../flows";
import {
  authAnswerSchema,
  base64Bytes,
  type Broker,
  type Connection,
  type ImportKind,
  importedText,
  mappedColumns,
  MAX_PDF_BYTES,
  pdfAnswerSchema,
  type Preview,
  quoteAccessText,
  SHEET_TEXTS,
  syncedText,
  verifiedSyncedText,
  verifiedSyncFailedText,
} from "../model";
import { failureText } from "../../../../shared/schemas";
import { initialSheet, loginToCancel, type SheetEvent, type SheetState, transition } from "./machine";

const hostUnreadable = (cmd: string) => `The host sent an unreadable ${cmd} answer.`;

/** The machine's state held outside React's queue, so that a step reads it as it is now. */
function useMachine(start: () => SheetState) {
  const state = useRef<SheetState | null>(null);
  state.current ??= start();
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const get = useCallback(() => state.current as SheetState, []);
  const dispatch = useCallback((event: SheetEvent) => {
    const next = transition(state.current as SheetState, event);
    if (next === state.current) return;
    state.current = next;
    rerender();
  }, []);
  return { state: state.current, get, dispatch };
}

export type SheetFlow = ReturnType<typeof useSheetFlow>;

export function useSheetFlow(initialBroker: Broker, initialConnection: Connection | null, onClose: () => void) {
  const { state, get, dispatch } = useMachine(() => initialSheet(initialBroker, initialConnection));
  const action = useSheetAction();
  const read = useSheetRead(get().broker.broker_id);
  const closed = () => get().closed;
  const keeper = useRef<StatementKeeper | null>(null);
  keeper.current ??= new StatementKeeper(() => dispatch({ type: "statementExpired", text: SHEET_TEXTS.statementExpired }));

  /** Ends the sheet's life: a running login is cancelled and the kept statement dropped. */
  const release = () => {
    if (closed()) return;
    const running = loginToCancel(get());
    dispatch({ type: "closed" });
    keeper.current?.drop();
    if (running !== null) cancelLogin(running);
  };
  const releaseRef = useRef(release);
  releaseRef.current = release;
  // Leaving Settings unmounts the sheet without "Done": that is a close too.
  useEffect(() => () => releaseRef.current(), []);

  const close = () => {
    release();
    onClose();
  };

  const run = async (step: SheetStep) => {
    if (get().busy || closed()) return;
    dispatch({ type: "started" });
    const said = await action.mutateAsync({ step, live: () => !closed() });
    if (closed()) return;
    dispatch({ type: "settled", outcome: said });
    try {
      const fresh = await read();
      dispatch({ type: "refreshed", connections: fresh.connections, broker: fresh.broker });
    } catch {
      dispatch({ type: "refreshFailed" });
    }
    dispatch({ type: "finished" });
  };

  const ensureConnection = async (connectionKind: "api" | "import"): Promise<Connection> => {
    const held = get().connection;
    if (held) return held;
    const answer = await createConnection(get().broker.broker_id, get().label.trim(), connectionKind);
    if (closed()) throw new Error(SHEET_TEXTS.closed);
    if (!answer.connection) throw new Error(SHEET_TEXTS.notCreated);
    dispatch({ type: "connectionHeld", connection: answer.connection });
    return answer.connection;
  };

  const connect = (useSaved: boolean, browser: boolean) =>
    run(async () => {
      const held = await ensureConnection("api");
      const form = get();
      const requestId = nextRequestId();
      dispatch({ type: "loginBegun", requestId });
      let raw: unknown;
      try {
        raw = await beginLogin({
          connectionId: held.connection_id,
          useSaved,
          confirmLegacy: form.sameAccount,
          browser,
          requestId,
          credentialFile: form.credentialFile,
          expectedAccount: browser ? form.expected : "",
        });
      } catch (reason) {
        dispatch({ type: "loginEnded", requestId });
        throw reason;
      }
      if (closed()) return null;
      const checked = authAnswerSchema.safeParse(raw);
      const answer = checked.success ? checked.data : null;
      if (!answer || answer.cancelled || answer.ok !== true) {
        dispatch({ type: "loginEnded", requestId });
        if (!answer) throw new Error(hostUnreadable("broker_auth_begin"));
        if (answer.cancelled) return null;
        throw new Error(SHEET_TEXTS.notVerified);
      }
      const verified = answer.connection ?? held;
      dispatch({ type: "loginVerified", requestId, connection: verified });
      if (get().connection !== verified) return null;
      dispatch({ type: "said", outcome: { ok: true, text: SHEET_TEXTS.verifiedReading } });
      try {
        const synced = await syncConnection(verified.connection_id, "holdings", get().confirmEmpty, closed);
        return verifiedSyncedText(synced.applied ?? 0);
      } catch (reason) {
        return { ok: false, text: verifiedSyncFailedText(failureText(reason)) };
      }
    });

  const sync = (resource: string) =>
    run(async () => {
      const held = get().connection;
      if (!held) return null;
      const answer = await syncConnection(held.connection_id, resource, get().confirmEmpty, closed);
      return syncedText(resource, answer.applied ?? 0);
    });

  const marketData = (use: boolean) =>
    run(async () => {
      const held = get().connection;
      const answer = await useForMarketData(use && held ? held.connection_id : "");
      return use ? quoteAccessText(answer.market_data?.historical_prices) : SHEET_TEXTS.marketDataReverted;
    });

  const showPreview = (preview: Preview | null) => dispatch({ type: "previewShown", preview });

  const importCsv = () =>
    run(async () => {
      // A statement kept for an account choice is given up by a CSV import.
      keeper.current?.drop();
      dispatch({ type: "accountsDropped" });
      const file = await chooseCsv();
      if (!file) return null;
      if ("error" in file || typeof file.text !== "string") throw new Error(SHEET_TEXTS.csvUnreadable);
      const held = await ensureConnection("import");
      const { kind, mapping } = get();
      const answer = await previewCsv(held.connection_id, file.text, kind, kind === "holdings" ? mappedColumns(mapping) : null);
      if (!closed()) showPreview({ resource: kind, connectionId: held.connection_id, answer });
      return null;
    });

  /** Previews the kept statement; a dropped or replaced one must be chosen again. */
  const previewStatement = async (statement: Statement | null, custodyAccount: string): Promise<Outcome | null> => {
    const store = keeper.current;
    if (!store || !statement || !store.holds(statement)) throw new Error(SHEET_TEXTS.statementGone);
    const answer = await previewPdf(statement.connectionId, statement.base64, statement.password, custodyAccount);
    if (closed() || !store.holds(statement)) throw new Error(SHEET_TEXTS.statementGone);
    if (answer.requires_account_selection) {
      dispatch({ type: "accountsAsked", accounts: answer.accounts ?? [] });
      return { ok: true, text: SHEET_TEXTS.selectAccount };
    }
    store.drop();
    dispatch({ type: "accountsDropped" });
    showPreview({ resource: "holdings", connectionId: statement.connectionId, answer });
    return null;
  };

  /** The typed PDF password, taken out of the field before anything else happens. */
  const takePassword = () => {
    const typed = get().password;
    dispatch({ type: "passwordTaken" });
    return typed;
  };

  const importPdf = () =>
    run(async () => {
      const typed = takePassword();
      const checked = pdfAnswerSchema.safeParse(await choosePdf());
      if (!checked.success) throw new Error(hostUnreadable("import_pdf"));
      const file = checked.data;
      if (!file) return null;
      const content = file.content_b64;
      if (file.error || !content || (file.size ?? 0) > MAX_PDF_BYTES || base64Bytes(content) > MAX_PDF_BYTES) {
        throw new Error(SHEET_TEXTS.pdfTooLarge);
      }
      const held = await ensureConnection("import");
      if (closed()) return null;
      dispatch({ type: "accountsDropped" });
      showPreview(null);
      const statement = keeper.current?.keep({ base64: content, connectionId: held.connection_id, password: typed }) ?? null;
      try {
        return await previewStatement(statement, "");
      } catch (error) {
        // Nothing can use a statement whose first preview failed: drop it now.
        keeper.current?.drop();
        throw error;
      }
    });

  // A password typed again for the chosen account replaces the kept one.
  const chooseAccount = (id: string) =>
    run(() => {
      const typed = takePassword();
      const store = keeper.current;
      const statement = (typed ? store?.withPassword(typed) : store?.current()) ?? null;
      return previewStatement(statement, id);
    });

  const commit = (shown: Preview) =>
    run(async () => {
      const { clearAck, overlapAck } = get();
      const answer = await commitImport(shown.connectionId, shown.answer.preview_id, clearAck, overlapAck);
      if (!closed()) showPreview(null);
      return importedText(shown.resource, answer.applied ?? 0);
    });

  const disconnect = () =>
    run(async () => {
      const held = get().connection;
      if (!held) return null;
      await disconnectConnection(held.connection_id);
      return SHEET_TEXTS.disconnected;
    });

  const chooseKind = (kind: ImportKind) => {
    const before = get();
    dispatch({ type: "kindChosen", kind });
    // The kept statement belongs to the kind it was chosen for.
    if (get() !== before) keeper.current?.drop();
  };

  return {
    state,
    dispatch,
    close,
    connect,
    sync,
    marketData,
    importCsv,
    importPdf,
    chooseAccount,
    commit,
    disconnect,
    chooseKind,
  };
}
