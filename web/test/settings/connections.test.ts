import { describe, expect, it } from "vitest";
import {
  CHANNELS,
  GATEWAY_KEYS,
  type KiteFacts,
  channelDetail,
  channelMarked,
  channelOn,
  channelSaveValues,
  chatLine,
  deleteChannel,
  disconnectKite,
  htmlExportsLine,
  importGate,
  importOutcome,
  kiteLoginEnabled,
  kiteOutcome,
  kiteRow,
  notSavedText,
  ocrLine,
  unknownChannels,
} from "../../src/screens/settings/api/connections";

describe("Kite row", () => {
  const stored: KiteFacts = { keyStored: true, secretStored: true, keyEnabled: true, connected: false, fresh: false, pinned: null };
  const cases: [string, Partial<KiteFacts>, { detail: string; on: boolean; marked: boolean }][] = [
    ["no credentials", { keyStored: false, secretStored: false }, { detail: "Not connected", on: false, marked: false }],
    ["paused", { keyEnabled: false, connected: true, fresh: true }, { detail: "Off — the credentials stay in your credential vault", on: false, marked: false }],
    ["connected and fresh", { connected: true, fresh: true }, { detail: "Connected", on: true, marked: false }],
    ["connected but stale", { connected: true, fresh: false }, { detail: "Expired", on: false, marked: true }],
    ["stored, no session", {}, { detail: "Key saved — not verified", on: false, marked: false }],
  ];
  it.each(cases)("%s", (_name, facts, row) => {
    expect(kiteRow({ ...stored, ...facts })).toEqual(row);
  });
});

describe("Log in with Kite gating", () => {
  const base: KiteFacts = { keyStored: true, secretStored: true, keyEnabled: true, connected: false, fresh: false, pinned: null };
  const cases: [string, Partial<KiteFacts>, string, boolean, boolean][] = [
    ["key, secret and a typed id", {}, "AB1234", false, true],
    ["key, secret and a pinned account", { pinned: "AB1234" }, "", false, true],
    ["no id typed and nothing pinned", {}, "", false, false],
    ["only blanks typed", {}, "   ", false, false],
    ["no secret", { secretStored: false }, "AB1234", false, false],
    ["no key", { keyStored: false, pinned: "AB1234" }, "", false, false],
    ["an action already running", {}, "AB1234", true, false],
  ];
  it.each(cases)("%s", (_name, facts, typed, running, enabled) => {
    expect(kiteLoginEnabled({ ...base, ...facts }, typed, running)).toBe(enabled);
  });
});

describe("Kite sheet outcome", () => {
  const cases: [string, Parameters<typeof kiteOutcome>[0], ReturnType<typeof kiteOutcome>][] = [
    ["cancelled says nothing", { cancelled: true }, null],
    ["an empty answer says nothing", null, null],
    ["not saved", { ok: false }, { ok: false, text: "Kite credentials were not saved." }],
    ["synced", { ok: true, sync: { ok: true, imported: 7 } }, { ok: true, text: "Kite verified — synced 7 holdings." }],
    ["sync failed with a detail", { ok: true, sync: { ok: false, detail: "Token expired." } }, { ok: true, text: "Token expired." }],
    ["saved without a sync", { ok: true }, { ok: true, text: "Credentials saved. Complete today's Kite login to verify and sync holdings." }],
  ];
  it.each(cases)("%s", (_name, answer, outcome) => {
    expect(kiteOutcome(answer)).toEqual(outcome);
  });
});

type Call = { cmd: string; args?: Record<string, unknown> };
function recorder(failAt?: (call: Call, index: number) => string | null) {
  const calls: Call[] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    const call = { cmd, args };
    calls.push(call);
    const failure = failAt?.(call, calls.length - 1);
    if (failure) throw failure;
    return null;
  };
  return { calls, invoke };
}

describe("multi-step deletes", () => {
  it("Kite: the session first when pinned, then the key, then the secret", async () => {
    const r = recorder();
    expect(await disconnectKite(r.invoke, { connected: false, pinned: "AB1234" })).toBeNull();
    expect(r.calls).toEqual([
      { cmd: "kite_disconnect", args: undefined },
      { cmd: "secret_delete", args: { scope: "portfolio", name: "PORTFOLIO_KITE_API_KEY" } },
      { cmd: "secret_delete", args: { scope: "portfolio", name: "ZERODHA_KITE_API_SECRET" } },
    ]);
  });
  it("Kite: no session call without a session, and a failure stops the rest", async () => {
    const r = recorder((c) => (c.args?.name === "PORTFOLIO_KITE_API_KEY" ? "vault locked" : null));
    expect(await disconnectKite(r.invoke, { connected: false, pinned: null })).toBe("vault locked");
    expect(r.calls.map((c) => c.args?.name)).toEqual(["PORTFOLIO_KITE_API_KEY"]);
  });
  it("messaging: the enabling key first, stops at the third delete, still reloads", async () => {
    const telegram = CHANNELS[0]!;
    const r = recorder((_c, i) => (i === 2 ? "Credential store is locked; relaunch to recover." : null));
    let reloads = 0;
    const failure = await deleteChannel(telegram, r.invoke, async () => {
      reloads += 1;
    });
    expect(failure).toBe("Credential store is locked; relaunch to recover.");
    expect(r.calls.map((c) => c.args?.name)).toEqual(["TELEGRAM_ENABLED", "TELEGRAM_BOT_TOKEN", "TELEGRAM_OPERATOR_ID"]);
    expect(reloads).toBe(1);
  });
  it("messaging: every key deleted, then one reload; a reload failure is the outcome", async () => {
    const ntfy = CHANNELS.find((c) => c.id === "ntfy")!;
    const r = recorder();
    const failure = await deleteChannel(ntfy, r.invoke, () => Promise.reject("Could not reach the gateway."));
    expect(r.calls.map((c) => c.args?.name)).toEqual(["NTFY_ENABLED", "NTFY_SERVER_URL", "NTFY_TOPIC", "NTFY_TOKEN"]);
    expect(failure).toBe("Could not reach the gateway.");
  });
});

describe("messaging table", () => {
  it("holds 8 channels and 43 distinct keys", () => {
    expect(CHANNELS.map((c) => c.title)).toEqual(["Telegram", "Discord", "Slack", "Signal", "Matrix", "Email", "IRC", "ntfy"]);
    expect(GATEWAY_KEYS).toHaveLength(43);
    expect(new Set(GATEWAY_KEYS).size).toBe(43);
  });

  const telegram = CHANNELS[0]!;
  const cases: [string, string | null, Record<string, string>, Record<string, string>][] = [
    ["a blank token is not sent, the flag defaults to 1", null, { TELEGRAM_BOT_TOKEN: "   ", TELEGRAM_OPERATOR_ID: " 42 " }, { TELEGRAM_ENABLED: "1", TELEGRAM_OPERATOR_ID: "42" }],
    ["a stored 0 flag is kept", "0", { TELEGRAM_BOT_TOKEN: "123:abc" }, { TELEGRAM_ENABLED: "0", TELEGRAM_BOT_TOKEN: "123:abc" }],
    ["an unreadable flag becomes 1", "yes", {}, { TELEGRAM_ENABLED: "1" }],
    ["every field trimmed", "1", { TELEGRAM_QUIET_HOURS: "\t22-07 ", TELEGRAM_NOTIFY_KINDS: "errors " }, { TELEGRAM_ENABLED: "1", TELEGRAM_QUIET_HOURS: "22-07", TELEGRAM_NOTIFY_KINDS: "errors" }],
  ];
  it.each(cases)("save body: %s", (_name, flag, typed, values) => {
    expect(channelSaveValues(telegram, flag, typed)).toEqual(values);
  });

  const details: [string, Parameters<typeof channelDetail>[0], boolean, string][] = [
    ["setup required wins", { channel: "telegram", setup_required: "operator id", last_error: "x", connected: true }, true, "setup: operator id"],
    ["the last error", { channel: "telegram", last_error: "401 Unauthorized", connected: true }, true, "401 Unauthorized"],
    ["connected", { channel: "telegram", connected: true }, true, "connected"],
    ["configured, not yet connected", { channel: "telegram", configured: true }, true, "configured (connecting…)"],
    ["reported and idle", { channel: "telegram" }, false, "off"],
    ["no entry, on", undefined, true, "On — core offline"],
    ["no entry, off", undefined, false, "Not set up"],
  ];
  it.each(details)("detail: %s", (_name, entry, on, text) => {
    expect(channelDetail(entry, on)).toBe(text);
  });

  it("the switch follows the core's word, else the stored enabling key; marked when on and idle", () => {
    expect(channelOn({ channel: "slack", enabled: false }, true)).toBe(false);
    expect(channelOn({ channel: "slack" }, true)).toBe(true);
    expect(channelOn(undefined, false)).toBe(false);
    expect(channelMarked({ channel: "slack", ready: true }, true)).toBe(false);
    expect(channelMarked({ channel: "slack" }, true)).toBe(true);
    expect(channelMarked({ channel: "slack" }, false)).toBe(false);
  });

  it("a channel the core reports but the table lacks is listed apart", () => {
    const entries = [{ channel: "telegram" }, { channel: "whatsapp", enabled: true }, { channel: "Slack" }];
    expect(unknownChannels(entries).map((e) => e.channel)).toEqual(["whatsapp"]);
  });
});

describe("holdings file", () => {
  const ready: Parameters<typeof importGate>[0] = { importing: false, reviewLoaded: true, reviewRequired: false, file: null, pasted: "" };
  const cases: [string, Partial<Parameters<typeof importGate>[0]>, boolean][] = [
    ["nothing to import", {}, false],
    ["pasted text", { pasted: "symbol,exchange\n" }, true],
    ["a file", { file: "a,b" }, true],
    ["only blanks pasted", { pasted: "  \n" }, false],
    ["while importing", { file: "a,b", importing: true }, false],
    ["review not loaded", { file: "a,b", reviewLoaded: false }, false],
    ["review required", { file: "a,b", reviewRequired: true }, false],
  ];
  it.each(cases)("Import gate: %s", (_name, facts, enabled) => {
    expect(importGate({ ...ready, ...facts })).toBe(enabled);
  });
  it("outcome texts", () => {
    expect(importOutcome({ ok: true, imported: 3 }).text).toBe("Imported 3 holding(s).");
    expect(importOutcome({ added: 2 }).text).toBe("Imported 2 holding(s).");
    expect(importOutcome({ ok: true }).text).toBe("Imported 0 holding(s).");
    expect(importOutcome({ ok: false, detail: "Row 3: bad qty" })).toEqual({ ok: false, text: "Row 3: bad qty" });
    expect(importOutcome({ ok: false })).toEqual({ ok: false, text: "Import failed." });
  });
});

describe("Telegram exports", () => {
  const now = 1_700_000_000;
  const cases: [string, Parameters<typeof chatLine>[0], boolean, string][] = [
    ["one post, one screenshot", { chat_id: 1, posts: 1, window_hours: 72, newest_ts: now - 30, screenshots_unread: 1 }, true, "1 post in 72 h · newest just now · 1 screenshot not read yet"],
    ["many posts and screenshots", { chat_id: 1, posts: 12, window_hours: 72, newest_ts: now - 7200, screenshots_unread: 4 }, true, "12 posts in 72 h · newest 2h ago · 4 screenshots not read yet"],
    ["screenshots without text recognition", { chat_id: 1, posts: 2, window_hours: 24, newest_ts: now - 120, screenshots_unread: 4 }, false, "2 posts in 24 h · newest 2m ago"],
    ["no posts yet", { chat_id: 1, posts: 0, window_hours: 72, newest_ts: null }, true, "0 posts in 72 h · no posts yet"],
  ];
  it.each(cases)("%s", (_name, chat, ocr, line) => {
    expect(chatLine(chat, now, ocr)).toBe(line);
  });
  it("HTML exports, the OCR line and refusals", () => {
    expect(htmlExportsLine(1)).toBe("1 export is in HTML — re-export as JSON.");
    expect(htmlExportsLine(3)).toBe("3 exports are in HTML — re-export as JSON.");
    expect(ocrLine("tesseract")).toBe("Screenshots are read with Tesseract.");
    expect(ocrLine(null)).toBe("Screenshots can't be read on this system. Install tesseract to read them; post text is still used.");
    expect(ocrLine("vision")).toBe(ocrLine(null));
    expect(notSavedText("folder_not_found")).toBe("Not saved: folder not found.");
    expect(notSavedText(null)).toBe("Not saved: the core refused the change.");
  });
});
