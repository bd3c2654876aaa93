import { describe, expect, it } from "vitest";
import type { Broker, Connection, Preview } from "../../src/screens/settings/brokers/model";
import { initialSheet, loginToCancel, type SheetEvent, type SheetState, transition } from "../../src/screens/settings/brokers/sheet/machine";

const BROKER: Broker = { broker_id: "kite", display_name: "Kite" };
const HELD: Connection = { connection_id: "c-1", label: "Mine", connection_kind: "api", status: "connected" };
const OTHER: Connection = { connection_id: "c-2", label: "Other", connection_kind: "api", status: "connected" };
const VERIFIED: Connection = { ...HELD, status: "verified" };
const preview = (resource: Preview["resource"], id = "p-1"): Preview => ({ resource, connectionId: "c-1", answer: { preview_id: id, holdings: [] } });
const ACCOUNTS = [{ id: "a-1", display: "…0001", count: 3 }];

const idle = (over: Partial<SheetState> = {}): SheetState => ({ ...initialSheet(BROKER, HELD), ...over });
const running = (over: Partial<SheetState> = {}): SheetState => idle({ busy: true, ...over });
const play = (start: SheetState, events: SheetEvent[]) => events.reduce(transition, start);

describe("sheet transitions", () => {
  const rows: [name: string, start: SheetState, events: SheetEvent[], want: Partial<SheetState>][] = [
    // One action at a time.
    ["an action starts and clears the receipt", idle({ receipt: { ok: true, text: "old" } }), [{ type: "started" }], { busy: true, receipt: null }],
    ["a receipt arrives while the action runs", running(), [{ type: "said", outcome: { ok: true, text: "reading" } }], { receipt: { ok: true, text: "reading" } }],
    ["a step's receipt with no action running is dropped", idle(), [{ type: "said", outcome: { ok: true, text: "late" } }], { receipt: null }],
    ["a settled action keeps the sheet busy until it finishes", running(), [{ type: "settled", outcome: { ok: true, text: "done" } }], { busy: true, receipt: { ok: true, text: "done" } }],
    ["finishing frees the controls", running(), [{ type: "settled", outcome: null }, { type: "finished" }], { busy: false, receipt: null }],

    // Logins.
    ["a verified login names its connection", running({ connection: null }), [{ type: "loginBegun", requestId: 4 }, { type: "loginVerified", requestId: 4, connection: VERIFIED }], { connection: VERIFIED, login: null }],
    [
      "an answer for a replaced login is ignored",
      running(),
      [{ type: "loginBegun", requestId: 4 }, { type: "loginBegun", requestId: 5 }, { type: "loginVerified", requestId: 4, connection: OTHER }],
      { connection: HELD, login: 5 },
    ],
    ["the end of an older login leaves the running one", running({ login: 5 }), [{ type: "loginEnded", requestId: 4 }], { login: 5 }],
    ["the end of the running login clears it", running({ login: 5 }), [{ type: "loginEnded", requestId: 5 }], { login: null }],
    [
      "a login answer after the close changes nothing",
      running(),
      [{ type: "loginBegun", requestId: 4 }, { type: "closed" }, { type: "loginVerified", requestId: 4, connection: OTHER }, { type: "settled", outcome: { ok: true, text: "late" } }],
      { closed: true, connection: HELD, receipt: null, login: null, busy: true },
    ],
    ["a login begun with no action running is not recorded", idle(), [{ type: "loginBegun", requestId: 9 }], { login: null }],

    // Refreshing after an action.
    ["a refresh takes the fresh connection and broker", running(), [{ type: "refreshed", connections: [OTHER, VERIFIED], broker: { ...BROKER, display_name: "Kite 2" } }], { connection: VERIFIED, broker: { ...BROKER, display_name: "Kite 2" } }],
    ["a connection the core no longer lists is gone", running(), [{ type: "refreshed", connections: [OTHER], broker: null }], { connection: null, broker: BROKER }],
    ["a sheet without a connection does not adopt a listed one", running({ connection: null }), [{ type: "refreshed", connections: [HELD], broker: null }], { connection: null }],
    ["a failed refresh is reported", running(), [{ type: "refreshFailed" }], { refreshFailed: true }],
    ["a good refresh clears an earlier failure", running({ refreshFailed: true }), [{ type: "refreshed", connections: [HELD], broker: null }], { refreshFailed: false }],

    // Imports, previews and their acknowledgements.
    ["a new preview starts unacknowledged", running({ preview: preview("holdings"), overlapAck: true, clearAck: true }), [{ type: "previewShown", preview: preview("holdings", "p-2") }], { preview: preview("holdings", "p-2"), overlapAck: false, clearAck: false }],
    ["a preview for a kind no longer chosen is not shown", running({ kind: "transactions" }), [{ type: "previewShown", preview: preview("holdings") }], { preview: null }],
    ["a preview with no action running is not shown", idle(), [{ type: "previewShown", preview: preview("holdings") }], { preview: null }],
    ["a mapping change drops the preview and its acknowledgements", idle({ preview: preview("holdings"), clearAck: true }), [{ type: "mapped", column: "qty", value: "Quantity" }], { preview: null, clearAck: false, mapping: { qty: "Quantity" } }],
    ["acknowledging with no preview does nothing", idle(), [{ type: "switched", field: "clearAck", on: true }], { clearAck: false }],
    ["acknowledging a shown preview", idle({ preview: preview("holdings") }), [{ type: "switched", field: "overlapAck", on: true }], { overlapAck: true }],
    [
      "a kind change drops the account choice, the password and the preview",
      idle({ accounts: ACCOUNTS, password: "pw", preview: preview("holdings"), clearAck: true }),
      [{ type: "kindChosen", kind: "transactions" }],
      { kind: "transactions", accounts: null, password: "", preview: null, clearAck: false },
    ],
    ["the kind does not change while an action runs", running({ password: "pw" }), [{ type: "kindChosen", kind: "transactions" }], { kind: "holdings", password: "pw" }],
    ["custody accounts asked for trades are not offered", running({ kind: "transactions" }), [{ type: "accountsAsked", accounts: ACCOUNTS }], { accounts: null }],
    ["custody accounts for a statement are offered", running(), [{ type: "accountsAsked", accounts: ACCOUNTS }], { accounts: ACCOUNTS }],
    ["a read password leaves the field empty", running({ password: "pw" }), [{ type: "passwordTaken" }], { password: "" }],

    // Expiry and closing.
    ["an expired statement says so", idle(), [{ type: "statementExpired", text: "expired" }], { receipt: { ok: false, text: "expired" } }],
    ["an expiry after the close says nothing", idle(), [{ type: "closed" }, { type: "statementExpired", text: "expired" }], { receipt: null }],
    ["typing after the close changes nothing", idle(), [{ type: "closed" }, { type: "typed", field: "label", value: "x" }], { label: "Mine" }],
  ];
  it.each(rows)("%s", (name, start, events, want) => {
    expect(play(start, events), name).toMatchObject(want);
  });

  const unchanged: [name: string, start: SheetState, event: SheetEvent][] = [
    ["a second start while busy", running({ receipt: { ok: true, text: "kept" } }), { type: "started" }],
    ["the kind already chosen", idle({ accounts: ACCOUNTS }), { type: "kindChosen", kind: "holdings" }],
    ["any event after the close", { ...idle(), closed: true }, { type: "started" }],
    ["the same text again", idle({ expected: "AB" }), { type: "typed", field: "expected", value: "AB" }],
  ];
  it.each(unchanged)("no change, no render: %s", (name, start, event) => {
    expect(transition(start, event), name).toBe(start);
  });
});

describe("closing the sheet", () => {
  const rows: [name: string, start: SheetState, cancel: number | null][] = [
    ["a running login is cancelled", running({ login: 7 }), 7],
    ["nothing to cancel after a login settled", running({ login: null }), null],
    ["a second close cancels nothing", { ...running({ login: 7 }), closed: true }, null],
  ];
  it.each(rows)("%s", (name, start, cancel) => {
    expect(loginToCancel(start), name).toBe(cancel);
    expect(loginToCancel(transition(start, { type: "closed" })), `${name}: after the close`).toBeNull();
  });
});

describe("opening the sheet", () => {
  const labels: [name: string, connection: Connection | null, broker: Broker, want: string][] = [
    ["the connection's label", HELD, BROKER, "Mine"],
    ["the broker's name without a connection", null, BROKER, "Kite"],
    ["the broker id without a name", null, { broker_id: "kite" }, "kite"],
    ["a blank label falls back to the name", { ...HELD, label: "" }, BROKER, "Kite"],
  ];
  it.each(labels)("initial label: %s", (name, connection, broker, want) => expect(initialSheet(broker, connection).label, name).toBe(want));
});
