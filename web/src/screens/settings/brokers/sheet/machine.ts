// The setup sheet's state and every change to it, as one pure transition
// function so that the rules hold however the host's answers interleave:
// one action at a time; once the sheet is closed nothing changes any more;
// a login answer counts only for the login that is still running; a preview
// shows only for the import kind still chosen, and a new preview starts with
// its acknowledgements off. Side effects (calls, the statement keeper) stay
// with the caller, which reads what to undo from the state before closing.
import type { Outcome } from "../../../../shared/parts";
import type { Broker, BrokerAnswer, Connection, ImportKind, Preview } from "../model";

export type CustodyAccount = NonNullable<BrokerAnswer["accounts"]>[number];

export interface SheetState {
  readonly broker: Broker;
  readonly connection: Connection | null;
  /** An action is running; every control but the close is held. */
  readonly busy: boolean;
  readonly receipt: Outcome | null;
  readonly refreshFailed: boolean;
  readonly closed: boolean;
  /** The request id of the login the host is running, if any. */
  readonly login: number | null;
  readonly label: string;
  readonly expected: string;
  readonly credentialFile: boolean;
  readonly sameAccount: boolean;
  readonly confirmEmpty: boolean;
  readonly kind: ImportKind;
  readonly mapping: Readonly<Record<string, string>>;
  readonly password: string;
  readonly accounts: readonly CustodyAccount[] | null;
  readonly preview: Preview | null;
  readonly overlapAck: boolean;
  readonly clearAck: boolean;
}

export type TextField = "label" | "expected" | "password";
export type SwitchField = "credentialFile" | "sameAccount" | "confirmEmpty" | "overlapAck" | "clearAck";

export type SheetEvent =
  | { type: "typed"; field: TextField; value: string }
  | { type: "switched"; field: SwitchField; on: boolean }
  | { type: "mapped"; column: string; value: string }
  | { type: "kindChosen"; kind: ImportKind }
  /** The typed PDF password was read by an action; the field empties. */
  | { type: "passwordTaken" }
  | { type: "started" }
  | { type: "said"; outcome: Outcome }
  | { type: "connectionHeld"; connection: Connection }
  | { type: "loginBegun"; requestId: number }
  | { type: "loginEnded"; requestId: number }
  | { type: "loginVerified"; requestId: number; connection: Connection }
  | { type: "accountsAsked"; accounts: readonly CustodyAccount[] }
  | { type: "accountsDropped" }
  | { type: "previewShown"; preview: Preview | null }
  | { type: "settled"; outcome: Outcome | null }
  | { type: "refreshed"; connections: readonly Connection[]; broker: Broker | null }
  | { type: "refreshFailed" }
  | { type: "finished" }
  | { type: "statementExpired"; text: string }
  | { type: "closed" };

export function initialSheet(broker: Broker, connection: Connection | null): SheetState {
  return {
    broker,
    connection,
    busy: false,
    receipt: null,
    refreshFailed: false,
    closed: false,
    login: null,
    label: connection?.label || broker.display_name || broker.broker_id,
    expected: "",
    credentialFile: false,
    sameAccount: false,
    confirmEmpty: false,
    kind: "holdings",
    mapping: {},
    password: "",
    accounts: null,
    preview: null,
    overlapAck: false,
    clearAck: false,
  };
}

const withPreview = (s: SheetState, preview: Preview | null): SheetState => ({ ...s, preview, overlapAck: false, clearAck: false });

/** Events an action's steps send: they count only while that action runs. */
const DURING_ACTION = new Set<SheetEvent["type"]>([
  "said",
  "connectionHeld",
  "loginBegun",
  "loginVerified",
  "accountsAsked",
  "previewShown",
  "settled",
  "refreshed",
  "refreshFailed",
  "finished",
]);

/** The state after `event`; the same object when the event changes nothing. */
export function transition(s: SheetState, event: SheetEvent): SheetState {
  if (s.closed) return s;
  if (DURING_ACTION.has(event.type) && !s.busy) return s;
  switch (event.type) {
    case "typed":
      return s[event.field] === event.value ? s : { ...s, [event.field]: event.value };
    case "switched":
      if (event.field === "clearAck" || event.field === "overlapAck") {
        if (!s.preview) return s;
      }
      return s[event.field] === event.on ? s : { ...s, [event.field]: event.on };
    case "mapped":
      // A preview was made with the old columns: it no longer shows what a commit would write.
      return withPreview({ ...s, mapping: { ...s.mapping, [event.column]: event.value } }, null);
    case "kindChosen":
      if (s.busy || event.kind === s.kind) return s;
      return withPreview({ ...s, kind: event.kind, accounts: null, password: "" }, null);
    case "passwordTaken":
      return s.password === "" ? s : { ...s, password: "" };
    case "started":
      return s.busy ? s : { ...s, busy: true, receipt: null };
    case "said":
      return { ...s, receipt: event.outcome };
    case "connectionHeld":
      return { ...s, connection: event.connection };
    case "loginBegun":
      return { ...s, login: event.requestId };
    case "loginEnded":
      return s.login === event.requestId ? { ...s, login: null } : s;
    case "loginVerified":
      // An answer for a login that was cancelled or replaced must not name the connection.
      return s.login === event.requestId ? { ...s, login: null, connection: event.connection } : s;
    case "accountsAsked":
      return s.kind === "holdings" ? { ...s, accounts: event.accounts } : s;
    case "accountsDropped":
      return s.accounts === null ? s : { ...s, accounts: null };
    case "previewShown":
      if (event.preview && event.preview.resource !== s.kind) return s;
      return withPreview(s, event.preview);
    case "settled":
      return { ...s, receipt: event.outcome };
    case "refreshed": {
      const id = s.connection?.connection_id;
      return {
        ...s,
        connection: id ? (event.connections.find((c) => c.connection_id === id) ?? null) : null,
        broker: event.broker ?? s.broker,
        refreshFailed: false,
      };
    }
    case "refreshFailed":
      return { ...s, refreshFailed: true };
    case "finished":
      return { ...s, busy: false };
    case "statementExpired":
      return { ...s, receipt: { ok: false, text: event.text } };
    case "closed":
      return { ...s, closed: true, login: null };
  }
}

/** The login a close must cancel: the one still running when the sheet closes. */
export const loginToCancel = (s: SheetState): number | null => (s.closed ? null : s.login);
