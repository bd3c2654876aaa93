import { describe, expect, it } from "vitest";
import { CHAT_CLEAR_UNAVAILABLE, clearChatThroughView, registerChatClear } from "../../src/shell/chatClear";
import type { ClientAction } from "../../src/voice/actions";
import {
  type ApplyDeps,
  applyAction,
  CHOOSE_HOLDING_TEXT,
  HOLDING_MISSING_TEXT,
  type HoldingRow,
  matchHolding,
  NO_HOLDINGS_TEXT,
  OFFLINE_TEXT,
  RESTART_FAILED_TEXT,
  RUN_ACTIVE_TEXT,
  SECTION_MISSING_TEXT,
  SEVERAL_HOLDINGS_TEXT,
} from "../../src/voice/apply";

const row = (symbol: string, name: string, exchange: string, key = `${symbol}@${exchange}`): HoldingRow => ({
  symbol,
  name,
  exchange,
  cash: false,
  key,
});
const BOOK = [
  row("INFY", "Infosys Ltd", "NSE"),
  row("INFY", "Infosys Ltd", "BSE"),
  row("TCS", "Tata Consultancy Services", "NSE"),
  row("TATAMOTORS", "Tata Motors", "NSE"),
  row("HDFCBANK", "HDFC Bank", ""),
];

describe("matching a spoken holding", () => {
  const rows: Array<[string, string, string | null, string | null, string]> = [
    ["an exact symbol in any case", "tcs", null, "TCS@NSE", ""],
    ["exact beats prefix", "TCS", null, "TCS@NSE", ""],
    ["a symbol prefix from 3 characters", "hdfc", null, "HDFCBANK@", ""],
    ["a name containing it", "motors", null, "TATAMOTORS@NSE", ""],
    ["two characters match nothing by prefix", "HD", null, null, HOLDING_MISSING_TEXT],
    ["several listings", "INFY", null, null, SEVERAL_HOLDINGS_TEXT],
    ["the selected row wins", "INFY", "INFY@BSE", "INFY@BSE", ""],
    ["several by name", "tata", null, null, SEVERAL_HOLDINGS_TEXT],
    ["the selected row wins among a prefix", "tata", "TATAMOTORS@NSE", "TATAMOTORS@NSE", ""],
    ["not in the book", "WIPRO", null, null, HOLDING_MISSING_TEXT],
    ["blank", " ", null, null, CHOOSE_HOLDING_TEXT],
  ];
  it.each(rows)("%s", (name, spoken, selected, key, text) => {
    const m = matchHolding(BOOK, spoken, selected);
    expect(m.row?.key ?? null, name).toBe(key);
    expect(m.text, name).toBe(text);
  });
});

function deps(over: Partial<ApplyDeps> = {}) {
  const log: string[] = [];
  const d: ApplyDeps = {
    ready: () => true,
    holdings: async () => BOOK,
    selectedHoldingKey: () => null,
    openHolding: (r) => log.push(`holding:${r.key}`),
    navigate: (t) => log.push(`nav:${t}`),
    openSettings: (p) => log.push(`settings:${p}`),
    applyFilter: (t, v) => log.push(`filter:${t}:${v}`),
    activeRunSubject: () => null,
    restartResearch: async (s) => {
      log.push(`restart:${s}`);
      return true;
    },
    refreshResearch: () => log.push("refresh-research"),
    recheckProviders: async () => void log.push("recheck"),
    refreshPortfolio: async () => void log.push("refresh-portfolio"),
    openDossier: async (s) => ({ ok: true, text: `Opened ${s}.` }),
    openBrief: async () => ({ ok: true, text: "" }),
    openInputs: async () => ({ ok: true, text: "" }),
    openStage: async () => ({ ok: true, text: "" }),
    openExport: async () => ({ ok: true, text: "" }),
    openResult: async () => ({ ok: true, text: "" }),
    showChat: () => log.push("show-chat"),
    nextFrame: async () => void log.push("frame"),
    clearChat: clearChatThroughView,
    ...over,
  };
  return { d, log };
}

const act = (id: string, args: Record<string, string> = {}): ClientAction => ({
  action_id: id,
  call_id: "c",
  context_revision: "",
  arguments: args,
  risk_class: "",
  requires_confirmation: false,
  reason: "",
});

describe("applying an action", () => {
  it.each([
    ["a holding with its exchange", act("app_open_holding", { symbol: "tcs" }), {}, { ok: true, text: "Opened TCS on NSE." }, ["holding:TCS@NSE"]],
    ["a holding without an exchange", act("app_open_holding", { symbol: "HDFCBANK" }), {}, { ok: true, text: "Opened HDFCBANK." }, ["holding:HDFCBANK@"]],
    ["no holdings snapshot", act("app_open_holding", { symbol: "TCS" }), { holdings: async () => null }, { ok: false, text: NO_HOLDINGS_TEXT }, []],
    ["keys open the connections", act("app_navigate", { target: "keys" }), {}, { ok: true, text: "Opened keys." }, ["settings:connections"]],
    ["a screen", act("app_navigate", { target: "news" }), {}, { ok: true, text: "Opened news." }, ["nav:news"]],
    ["an unknown section", act("app_navigate", { target: "orders" }), {}, { ok: false, text: SECTION_MISSING_TEXT }, []],
    ["offline", act("app_navigate", { target: "news" }), { ready: () => false }, { ok: false, text: OFFLINE_TEXT }, []],
    ["restart during a run", act("research_restart", { subject: "INFY" }), { activeRunSubject: () => "TCS" }, { ok: false, text: RUN_ACTIVE_TEXT }, []],
    ["restart refused by the core", act("research_restart", { subject: "INFY" }), { restartResearch: async () => false }, { ok: false, text: RESTART_FAILED_TEXT }, []],
    ["restart", act("research_restart", { subject: "INFY" }), {}, { ok: true, text: "Started a new research revision." }, ["restart:INFY", "refresh-research"]],
    ["an id outside the table", act("toString"), {}, { ok: false, text: "That action is not permitted." }, []],
  ] as const)("%s", async (name, a, over, result, log) => {
    const r = deps(over as Partial<ApplyDeps>);
    expect(await applyAction(a, r.d), name).toEqual(result);
    expect(r.log, name).toEqual(log);
  });

  it("clears the chat through its registered action after two frames, and says so when none is registered", async () => {
    const none = deps();
    expect(await applyAction(act("chat_clear_history"), none.d)).toEqual({ ok: false, text: CHAT_CLEAR_UNAVAILABLE });
    expect(none.log).toEqual(["show-chat", "frame", "frame"]);

    let cleared = 0;
    const undo = registerChatClear(async () => {
      cleared += 1;
      return true;
    });
    try {
      expect(await applyAction(act("chat_clear_history"), deps().d)).toEqual({ ok: true, text: "Chat history cleared." });
      expect(cleared).toBe(1);
    } finally {
      undo();
    }
  });
});
