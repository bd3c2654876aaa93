import { describe, expect, it } from "vitest";
import { providerById } from "../../src/shared/models/catalogue";
import {
  DEFAULT_VAULT,
  PREVIEW_UNVERIFIED,
  RUN_LOCK,
  type StatusFacts,
  accountState,
  brokerKeysRow,
  bugReportBody,
  connectedProviders,
  deleteConfirmed,
  displayNameFromEmail,
  formatDay,
  initialsOf,
  mailto,
  matchingPanes,
  modelChoices,
  noMatchText,
  paneFooter,
  paneStatus,
  runLockRefusal,
  switchDisabled,
  verifiedPreview,
} from "../../src/screens/settings/rules";

describe("settings search", () => {
  const cases: [string, string, string[]][] = [
    ["vault names only the account pane", "vault", ["account"]],
    ["an accented query matches the plain keyword", "Zérodha", ["connections"]],
    ["case and blanks around do not matter", "  MICROPHONE ", ["preferences"]],
    ["titles count too", "supp", ["support"]],
    ["a word in two panes lists both, in order", "telegram", ["connections", "plugins"]],
    ["a blank search lists every pane", "", ["account", "models", "connections", "plugins", "preferences", "support"]],
    ["nothing matches", "zzz", []],
  ];
  it.each(cases)("%s", (_name, query, panes) => {
    expect(matchingPanes(query).map((p) => p.id)).toEqual(panes);
  });
  it("the no-match text quotes the search", () => {
    expect(noMatchText("zzz")).toBe("No settings match “zzz”.");
  });
});

describe("pane statuses", () => {
  const base: StatusFacts = {
    account: "signedIn",
    llm: { keySet: true, model: "gpt-6-luna" },
    plugins: { installed: 0, failing: false },
    conn: "connected",
    coreState: "ready",
  };
  const cases: [string, Parameters<typeof paneStatus>[0], Partial<StatusFacts>, ReturnType<typeof paneStatus>][] = [
    ["signed in: no status", "account", {}, null],
    ["signed out", "account", { account: "signedOut" }, { text: "Signed out", tone: "warn", attention: true }],
    ["sign-out pending", "account", { account: "pending" }, { text: "Sign-out pending", tone: "bad", attention: true }],
    ["a keyed, named model", "models", {}, { text: "gpt-6-luna", tone: "ok", attention: false }],
    ["a model without a key", "models", { llm: { keySet: false, model: "gpt-6-luna" } }, { text: "No model", tone: "bad", attention: true }],
    ["a key without a model", "models", { llm: { keySet: true, model: null } }, { text: "No model", tone: "bad", attention: true }],
    ["no plugin installed", "plugins", {}, { text: "None", tone: "faint", attention: false }],
    ["two installed", "plugins", { plugins: { installed: 2, failing: false } }, { text: "2 installed", tone: "ok", attention: false }],
    ["one failing", "plugins", { plugins: { installed: 1, failing: true } }, { text: "1 installed", tone: "warn", attention: true }],
    ["core running", "support", {}, { text: "Core running", tone: "ok", attention: false }],
    ["core starting", "support", { conn: "connecting", coreState: "starting" }, { text: "Starting…", tone: "warn", attention: true }],
    ["core offline", "support", { conn: "disconnected", coreState: "stopped" }, { text: "Core offline", tone: "bad", attention: true }],
    ["core gave up", "support", { conn: "disconnected", coreState: "restart-exhausted" }, { text: "Restart needed", tone: "bad", attention: true }],
    ["connections has none", "connections", {}, null],
    ["preferences has none", "preferences", {}, null],
  ];
  it.each(cases)("%s", (_name, pane, facts, status) => {
    expect(paneStatus(pane, { ...base, ...facts })).toEqual(status);
  });

  it("the account state: pending wins, a running sign-out without a session is pending", () => {
    expect(accountState({ signoutPending: true, signingOut: false, hasSession: true })).toBe("pending");
    expect(accountState({ signoutPending: false, signingOut: true, hasSession: false })).toBe("pending");
    expect(accountState({ signoutPending: false, signingOut: true, hasSession: true })).toBe("signedIn");
    expect(accountState({ signoutPending: false, signingOut: false, hasSession: false })).toBe("signedOut");
  });
});

describe("pane footers", () => {
  it("name the vault that bootstrap reports, else the system vault", () => {
    expect(paneFooter("models", "Secret Service", false)?.provenance).toBe("provider + model + keys: Secret Service");
    expect(paneFooter("connections", null, false)?.provenance).toBe(`broker credentials: ${DEFAULT_VAULT}`);
    expect(paneFooter("connections", "  ", false)?.provenance).toBe("broker credentials: the system vault");
  });
  it("the preferences provenance follows the Gemini Live key", () => {
    expect(paneFooter("preferences", null, true)?.provenance).toBe(
      "zoom: this computer  ·  mic: sent to Google while voice mode is open  ·  profile: local core, this computer",
    );
    expect(paneFooter("preferences", null, false)?.provenance).toBe(
      "zoom: this computer  ·  mic: this computer  ·  profile: local core, this computer",
    );
  });
  it("plugins has none; account and support have their fixed texts", () => {
    expect(paneFooter("plugins", "Secret Service", false)).toBeNull();
    expect(paneFooter("account", null, false)?.provenance).toBe("account record: email + sign-in id  ·  everything else: this computer");
    expect(paneFooter("support", null, false)?.provenance).toBe("diagnostics: written on demand  ·  never sent automatically");
  });
});

describe("display name and initials", () => {
  const cases: [string, string, string, string][] = [
    ["dots", "jane.doe@example.com", "Jane Doe", "JD"],
    ["underscores and dashes", "ravi_kumar-iyer@example.com", "Ravi Kumar Iyer", "RK"],
    ["mixed case is normalised", "mARY@example.com", "Mary", "M"],
    ["an empty local part", "@example.com", "Operator", "O"],
    ["the private relay domain", "x7q2k9@privaterelay.appleid.com", "Operator", "O"],
    ["the relay domain in capitals", "abc@PrivateRelay.AppleID.com", "Operator", "O"],
    ["only separators", "._-@example.com", "Operator", "O"],
  ];
  it.each(cases)("%s", (_name, email, name, initials) => {
    expect(displayNameFromEmail(email), email).toBe(name);
    expect(initialsOf(name), email).toBe(initials);
  });
  it("initials of nothing are a question mark", () => {
    expect(initialsOf("")).toBe("?");
    expect(initialsOf("   ")).toBe("?");
  });
});

describe("connected since", () => {
  it("reads Unix seconds as a number or a text, a date text, else a dash", () => {
    const ts = Date.UTC(2024, 2, 15, 12) / 1000;
    expect(formatDay(ts)).toBe("15 Mar 2024");
    expect(formatDay(String(ts))).toBe("15 Mar 2024");
    expect(formatDay("2024-09-15T12:00:00Z")).toBe("15 Sep 2024");
    expect(formatDay(null)).toBe("—");
    expect(formatDay("not a date")).toBe("—");
  });
});

describe("privacy table: Broker keys", () => {
  const cases: [string, Parameters<typeof brokerKeysRow>[0], { where: string; state: string }][] = [
    ["the inventory failed", "failed", { where: "Secret Service · inventory unavailable", state: "UNKNOWN" }],
    ["connections with cleanup records", { connections: 2, cleanup_records: 1 }, { where: "Secret Service · this computer's vault", state: "2 CONNECTIONS · 1 CLEANUP" }],
    ["only cleanup records", { connections: 0, cleanup_records: 3 }, { where: "Secret Service · this computer's vault", state: "0 CONNECTIONS · 3 CLEANUP" }],
    ["one connection", { connections: 1, cleanup_records: 0 }, { where: "Secret Service · this computer's vault", state: "1 CONNECTION" }],
    ["three connections", { connections: 3, cleanup_records: 0 }, { where: "Secret Service · this computer's vault", state: "3 CONNECTIONS" }],
    ["none", { connections: 0, cleanup_records: 0 }, { where: "Secret Service · nothing stored", state: "NONE" }],
  ];
  it.each(cases)("%s", (_name, inventory, row) => {
    expect(brokerKeysRow(inventory, "Secret Service")).toEqual(row);
  });
});

describe("delete account confirmation", () => {
  const email = "Investor@Example.com";
  const cases: [string, string, boolean][] = [
    ["the e-mail as it is", "Investor@Example.com", true],
    ["in lower case", "investor@example.com", true],
    ["in upper case with blanks around", "  INVESTOR@EXAMPLE.COM \t", true],
    ["another address", "investor@example.org", false],
    ["a prefix of it", "investor@example", false],
    ["nothing", "", false],
  ];
  it.each(cases)("%s", (_name, typed, enabled) => {
    expect(deleteConfirmed(typed, email)).toBe(enabled);
  });
  it("never without an e-mail on file", () => {
    expect(deleteConfirmed("", "")).toBe(false);
    expect(deleteConfirmed("", null)).toBe(false);
  });
});

describe("diagnostic preview check", () => {
  const text = "Rupee ₹ — café\n";
  const bytes = new TextEncoder().encode(text).length;
  const base = { id: "p1", ref: "TA-1", text, bytes, app_events: 3, core_lines: 4 };
  it("the fixture text's characters and bytes differ", () => {
    expect(text.length).not.toBe(bytes);
  });
  const cases: [string, Record<string, unknown>, boolean][] = [
    ["UTF-8 byte length matches", base, true],
    ["the character count is not the byte count", { ...base, bytes: text.length }, false],
    ["no id", { ...base, id: "" }, false],
    ["no ref", { ...base, ref: undefined }, false],
    ["bytes missing", { ...base, bytes: undefined }, false],
  ];
  it.each(cases)("%s", (_name, answer, shown) => {
    expect(verifiedPreview(answer) !== null).toBe(shown);
  });
  it("the refusal text", () => {
    expect(PREVIEW_UNVERIFIED).toBe("The diagnostic preview could not be verified. Build it again.");
  });
});

describe("support mail", () => {
  it("the bug report draft carries the subject and the body, encoded", () => {
    const url = mailto("bugs@tarnagent.invalid", "Bug report TA-1 — Tarn Agent 0.2.18", bugReportBody("TA-1", "tarn-TA-1.txt"));
    const parsed = new URL(url);
    expect(parsed.protocol).toBe("mailto:");
    expect(parsed.pathname).toBe("bugs@tarnagent.invalid");
    expect(parsed.searchParams.get("subject")).toBe("Bug report TA-1 — Tarn Agent 0.2.18");
    expect(parsed.searchParams.get("body")).toBe(
      "What I was doing:\n\nWhat I expected:\n\nWhat happened instead:\n\n---\nReference: TA-1\n" +
        "The diagnostic file tarn-TA-1.txt was just saved — please attach it to this message before sending. It contains no company names, no research and no keys.",
    );
  });
});

describe("models: connected providers", () => {
  const keys = [
    { provider: "anthropic", stored: true, active: false },
    { provider: "openai", stored: true, active: true },
    { provider: "groq", stored: false, active: false },
    { provider: "codex", stored: true, active: false },
  ];
  const cases: [string, Parameters<typeof connectedProviders>[0], string[]][] = [
    ["stored keys in catalogue order; codex left out when not current", { current: "openai", keySet: true, codexApproved: true, keys }, ["openai", "anthropic"]],
    ["codex while current and approved", { current: "codex", keySet: false, codexApproved: true, keys }, ["codex", "openai", "anthropic"]],
    ["codex current but not approved", { current: "codex", keySet: false, codexApproved: false, keys }, ["openai", "anthropic"]],
    ["the current provider without a key is not connected", { current: "mistral", keySet: false, codexApproved: false, keys: [] }, []],
    ["the current provider with a key but no stored row", { current: "mistral", keySet: true, codexApproved: false, keys: [] }, ["mistral"]],
  ];
  it.each(cases)("%s", (_name, facts, ids) => {
    expect(connectedProviders(facts)).toEqual(ids);
  });
});

describe("models: model choices", () => {
  const openai = providerById("openai");
  it("catalogue then remembered, without duplicates", () => {
    expect(modelChoices(openai, ["my-tune", "gpt-6-luna"], "gpt-6-luna")).toEqual(["gpt-6-luna", "gpt-6-luna-mini", "gpt-5.6-luna", "my-tune"]);
  });
  it("the running model first when outside the catalogue and the remembered list", () => {
    expect(modelChoices(openai, [], "gpt-legacy")).toEqual(["gpt-legacy", "gpt-6-luna", "gpt-6-luna-mini", "gpt-5.6-luna"]);
  });
  it("a remembered running model stays in its place", () => {
    expect(modelChoices(openai, ["my-tune"], "my-tune")[0]).toBe("gpt-6-luna");
  });
});

describe("models: the run lock", () => {
  const cases: [Parameters<typeof runLockRefusal>[0], string | null][] = [
    ["switch", RUN_LOCK],
    ["activate", RUN_LOCK],
    ["add", RUN_LOCK],
    ["voice", RUN_LOCK],
    ["enable", RUN_LOCK],
    ["replace-current", RUN_LOCK],
    ["replace-other", null],
    ["remove", null],
  ];
  it.each(cases)("during a run, %s", (action, refusal) => {
    expect(runLockRefusal(action, true)).toBe(refusal);
    expect(runLockRefusal(action, false), `${action} without a run`).toBeNull();
  });
  it("the refusal text", () => {
    expect(RUN_LOCK).toBe("A run is in progress — this model finishes it.");
  });
  it("Switch is disabled during a run even with another model chosen", () => {
    expect(switchDisabled({ busy: false, chosen: "gpt-6-luna-mini", running: "gpt-6-luna", activeRun: true })).toBe(true);
    expect(switchDisabled({ busy: false, chosen: "gpt-6-luna-mini", running: "gpt-6-luna", activeRun: false })).toBe(false);
    expect(switchDisabled({ busy: false, chosen: "gpt-6-luna", running: "gpt-6-luna", activeRun: false })).toBe(true);
    expect(switchDisabled({ busy: true, chosen: "gpt-6-luna-mini", running: "gpt-6-luna", activeRun: false })).toBe(true);
  });
});
