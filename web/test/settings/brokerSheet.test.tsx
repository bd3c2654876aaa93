import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { BrokerSheet } from "../../src/screens/settings/brokers/BrokerSheet";
import { authBeginArgs, base64Bytes, commitAllowed, type Connection, type Preview } from "../../src/screens/settings/brokers/model";
import { createQueryClient } from "../../src/shell/queryClient";
import { useConnectedShellWithFakeTimers } from "../../test-support/connectedShell";
import { fixture } from "../../test-support/fixtures.js";
import { installFakeHost } from "../../test-support/host";

useConnectedShellWithFakeTimers();

const STILL_RUNNING = "Sync is still running. Check this account again shortly.";
const EXPIRED = "Statement selection expired. Choose the PDF again.";
const GONE = "Choose the statement again; its private preview has expired.";
const TOO_LARGE = "Choose a PDF of at most 4 MB.";

const data = (name: string, caseName: string) => fixture(name, caseName).data;
const value = (name: string, caseName: string) => fixture(name, caseName).value;

const ZERODHA = data("brokers.detail", "zerodha").broker;
const GROWW = data("brokers.detail", "csv-only").broker;
const API_CONNECTION: Connection = data("brokers.connections", "zerodha").connections[0];

interface CoreCall {
  operation: string;
  query: Record<string, string> | null;
  body: Record<string, unknown> | null;
}

/**
 * Mounts the sheet on a fake core that answers each operation from `core`
 * (a function gets the call) and fake host commands from `commands`.
 */
function mount(
  broker: typeof ZERODHA,
  connection: Connection | null,
  core: Record<string, unknown | ((call: CoreCall) => unknown)>,
  commands: Record<string, (args: any) => unknown> = {},
  hold: string[] = [],
) {
  const asked: CoreCall[] = [];
  const onClose = vi.fn();
  const host = installFakeHost({
    hold,
    handlers: {
      core_request: (call: CoreCall) => {
        asked.push(call);
        const answer = core[call.operation];
        if (answer === undefined) throw `no answer for ${call.operation}`;
        return [200, typeof answer === "function" ? answer(call) : answer];
      },
      ...commands,
    },
  });
  const view = render(
    <QueryClientProvider client={createQueryClient()}>
      <BrokerSheet broker={broker} connection={connection} onClose={onClose} />
    </QueryClientProvider>,
  );
  const of = (operation: string) => asked.filter((c) => c.operation === operation);
  const argsOf = (cmd: string) => host.calls.filter((c: { cmd: string }) => c.cmd === cmd).map((c: { args: unknown }) => c.args);
  return { host, asked, of, argsOf, onClose, view };
}

const refreshes = {
  "brokers.connections": { ok: true, connections: [] },
  "brokers.detail": { ok: true, broker: ZERODHA },
};
const tick = (ms = 10) => act(() => vi.advanceTimersByTimeAsync(ms));
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const flip = (name: string) => fireEvent.click(screen.getByRole("switch", { name }));
const receipt = () => document.querySelector(".broker-sheet__receipt")?.textContent ?? "";

describe("sheet rules", () => {
  const base = { connectionId: "c", useSaved: false, confirmLegacy: false, browser: true, requestId: 7, credentialFile: false };
  const args: [name: string, typed: string, want: string | undefined][] = [
    ["trimmed", "  AB12 ", "AB12"],
    ["blank is left out", "   ", undefined],
    ["empty is left out", "", undefined],
  ];
  it.each(args)("broker_auth_begin expectedAccount: %s", (name, typed, want) => {
    const sent = authBeginArgs({ ...base, expectedAccount: typed });
    expect(sent.expectedAccount, name).toBe(want);
    expect("expectedAccount" in sent, name).toBe(want !== undefined);
  });

  const preview = (answer: Preview["answer"], resource: Preview["resource"] = "holdings"): Preview => ({ resource, connectionId: "c", answer });
  const holding = [{ symbol: "A" }];
  const gates: [name: string, preview: Preview, overlap: boolean, clear: boolean, want: boolean][] = [
    ["plain holdings", preview({ preview_id: "p", holdings: holding }), false, false, true],
    ["no preview id", preview({ holdings: holding }), true, true, false],
    ["overlap not acknowledged", preview({ preview_id: "p", holdings: holding, possible_custody_overlap: ["X"] }), false, false, false],
    ["overlap acknowledged", preview({ preview_id: "p", holdings: holding, possible_custody_overlap: ["X"] }), true, false, true],
    ["empty holdings without clearing", preview({ preview_id: "p", holdings: [] }), false, false, false],
    ["empty holdings cleared on purpose", preview({ preview_id: "p", holdings: [] }), false, true, true],
    ["trades need no clearing", preview({ preview_id: "p", transactions: [] }, "transactions"), false, false, true],
  ];
  it.each(gates)("commit gate: %s", (name, p, overlap, clear, want) => expect(commitAllowed(p, overlap, clear), name).toBe(want));

  const sizes: [name: string, b64: string, bytes: number][] = [
    ["two padding signs", "QQ==", 1],
    ["one padding sign", "QUE=", 2],
    ["none", "QUFB", 3],
    ["4,000,000 bytes", `${"A".repeat(5_333_334)}==`, 4_000_000],
    ["4,000,001 bytes", `${"A".repeat(5_333_335)}=`, 4_000_001],
  ];
  it.each(sizes)("decoded size: %s", (name, b64, bytes) => expect(base64Bytes(b64), name).toBe(bytes));
});

describe("syncing", () => {
  it("gives up after 45 status reads of a sync still running", async () => {
    const sheet = mount(ZERODHA, API_CONNECTION, {
      ...refreshes,
      "brokers.connections": { ok: true, connections: [API_CONNECTION] },
      "brokers.sync": data("brokers.sync", "running"),
      "brokers.syncStatus": data("brokers.syncStatus", "running"),
    });
    fireEvent.click(button("Sync: Sync holdings"));
    await tick(10);
    expect(sheet.of("brokers.sync")[0]?.body).toEqual({ connection_id: "conn-1", confirm_empty: false, resources: ["holdings"] });
    expect(receipt()).toBe("Working…");
    await tick(44_000);
    expect(sheet.of("brokers.syncStatus").length, "one read a second").toBe(44);
    expect(receipt(), "still waiting after 44 reads").toBe("Working…");
    await tick(1_000);
    expect(sheet.of("brokers.syncStatus").length).toBe(45);
    expect(receipt()).toBe(STILL_RUNNING);
    expect(sheet.of("brokers.syncStatus")[0]?.query).toEqual({ connection_id: "conn-1", sync_id: "sync-1" });
    await tick(5_000);
    expect(sheet.of("brokers.syncStatus").length, "no read after the limit").toBe(45);
    expect(sheet.of("brokers.connections").length, "the list is read again after the action").toBe(1);
    expect(sheet.of("brokers.detail").length, "the detail is read again after the action").toBe(1);
  });

  it("stops following a running sync once the sheet is closed", async () => {
    const sheet = mount(ZERODHA, API_CONNECTION, {
      ...refreshes,
      "brokers.connections": { ok: true, connections: [API_CONNECTION] },
      "brokers.sync": data("brokers.sync", "running"),
      "brokers.syncStatus": data("brokers.syncStatus", "running"),
    });
    fireEvent.click(button("Sync: Sync holdings"));
    await tick(3_010);
    expect(sheet.of("brokers.syncStatus").length).toBe(3);
    sheet.view.unmount();
    await tick(10_000);
    expect(sheet.of("brokers.syncStatus").length, "no read after the close").toBe(3);
  });

  it("reports the applied count once the sync settles, and trades by their own text", async () => {
    let polls = 0;
    const sheet = mount(ZERODHA, API_CONNECTION, {
      ...refreshes,
      "brokers.connections": { ok: true, connections: [API_CONNECTION] },
      "brokers.sync": data("brokers.sync", "running"),
      "brokers.syncStatus": () => (++polls < 3 ? data("brokers.syncStatus", "running") : data("brokers.syncStatus", "done")),
    });
    flip("Confirm clearing holdings if the verified account is empty");
    fireEvent.click(button("Sync: Sync holdings"));
    await tick(3_100);
    expect(receipt()).toBe("Synced 12 holdings.");
    expect(sheet.of("brokers.sync")[0]?.body).toMatchObject({ confirm_empty: true });
    polls = 0;
    fireEvent.click(button("Sync: Sync today's trades"));
    await tick(3_100);
    expect(sheet.of("brokers.sync")[1]?.body).toMatchObject({ resources: ["transactions"] });
    expect(receipt()).toBe("Added 12 new trades.");
  });
});

describe("connecting", () => {
  const begin = (answer: unknown) => ({ broker_auth_begin: () => answer });
  const rows: [name: string, answer: unknown, sync: unknown, want: string][] = [
    ["verified, then synced", value("broker_auth_begin", "verified"), data("brokers.sync", "done"), "Account verified. Synced 12 holdings."],
    ["cancelled ends quietly", value("broker_auth_begin", "cancelled"), data("brokers.sync", "done"), ""],
    ["ok not true", { ok: false }, data("brokers.sync", "done"), "The account was not verified."],
    [
      "verified, the sync refused",
      value("broker_auth_begin", "verified"),
      data("brokers.sync", "refused"),
      "Account verified and saved, but holdings sync failed. Confirm that this account is empty before clearing previous holdings.",
    ],
  ];
  it.each(rows)("browser login: %s", async (name, answer, sync, want) => {
    const sheet = mount(ZERODHA, null, { ...refreshes, "brokers.create": data("brokers.create", "api"), "brokers.sync": sync }, begin(answer));
    expect(button("Open broker login").disabled, `${name}: needs an expected account`).toBe(true);
    fireEvent.change(screen.getByLabelText("Expected account ID"), { target: { value: "  ZX9876 " } });
    fireEvent.click(button("Open broker login"));
    await tick(50);
    expect(sheet.of("brokers.create")[0]?.body, name).toEqual({ broker_id: "zerodha", label: "Zerodha", connection_kind: "api" });
    const [sent] = sheet.argsOf("broker_auth_begin") as Record<string, unknown>[];
    expect(sent, name).toMatchObject({ connectionId: "conn-new", useSaved: false, confirmLegacy: false, browser: true, credentialFile: false, expectedAccount: "ZX9876" });
    expect(typeof sent?.requestId, name).toBe("number");
    expect(sheet.of("brokers.sync").length, `${name}: a sync only after a verified login`).toBe(want.startsWith("Account verified") ? 1 : 0);
    expect(receipt(), name).toBe(want);
  });

  it("verifies saved credentials without the browser or an expected account, and creates nothing when connected", async () => {
    const sheet = mount(
      ZERODHA,
      API_CONNECTION,
      { ...refreshes, "brokers.connections": { ok: true, connections: [API_CONNECTION] }, "brokers.sync": data("brokers.sync", "done") },
      begin({ ok: true, connection_id: "conn-1", connection: API_CONNECTION }),
    );
    fireEvent.change(screen.getByLabelText("Expected account ID"), { target: { value: "ZX9876" } });
    flip("Import a credential JSON file instead");
    fireEvent.click(button("Verify and save credentials"));
    await tick(50);
    fireEvent.click(button("Reconnect: Reconnect from vault"));
    await tick(50);
    const [verify, reconnect] = sheet.argsOf("broker_auth_begin") as Record<string, unknown>[];
    expect(verify).toMatchObject({ connectionId: "conn-1", useSaved: false, browser: false, credentialFile: true });
    expect(verify && "expectedAccount" in verify, "no expected account for the token path").toBe(false);
    expect(reconnect).toMatchObject({ connectionId: "conn-1", useSaved: true, browser: false });
    expect(sheet.of("brokers.create"), "brokers.create only without a connection").toEqual([]);
  });

  it("keeps a legacy connection from connecting until the same-account switch is on", async () => {
    const legacy = { ...API_CONNECTION, connection_kind: "legacy" };
    const sheet = mount(ZERODHA, legacy, refreshes, begin(value("broker_auth_begin", "cancelled")));
    expect(button("Verify and save credentials").disabled, "switch off").toBe(true);
    flip("This is the same Kite account as my existing holdings");
    expect(button("Verify and save credentials").disabled, "switch on").toBe(false);
    fireEvent.click(button("Verify and save credentials"));
    await tick(50);
    expect(sheet.argsOf("broker_auth_begin")[0]).toMatchObject({ connectionId: "conn-1", confirmLegacy: true });
  });

  it("cancels a running login with its own request id when the sheet closes", async () => {
    const sheet = mount(ZERODHA, API_CONNECTION, refreshes, { broker_auth_cancel: () => null }, ["broker_auth_begin"]);
    fireEvent.change(screen.getByLabelText("Expected account ID"), { target: { value: "ZX9876" } });
    fireEvent.click(button("Open broker login"));
    await tick(50);
    expect(receipt()).toBe("Working…");
    fireEvent.click(button("Done"));
    await tick(10);
    const [begun] = sheet.argsOf("broker_auth_begin") as { requestId: number }[];
    expect(sheet.argsOf("broker_auth_cancel")).toEqual([{ requestId: begun?.requestId }]);
    expect(sheet.onClose).toHaveBeenCalledTimes(1);
  });

  it("leaving settings while the login runs cancels it too, once", async () => {
    const sheet = mount(ZERODHA, API_CONNECTION, refreshes, { broker_auth_cancel: () => null }, ["broker_auth_begin"]);
    fireEvent.click(button("Verify and save credentials"));
    await tick(50);
    sheet.view.unmount();
    await tick(10);
    const [begun] = sheet.argsOf("broker_auth_begin") as { requestId: number }[];
    expect(sheet.argsOf("broker_auth_cancel")).toEqual([{ requestId: begun?.requestId }]);
  });

  it("a login answer arriving after the close neither syncs nor reads again", async () => {
    let answer: (value: unknown) => void = () => {};
    const sheet = mount(
      ZERODHA,
      API_CONNECTION,
      { ...refreshes, "brokers.sync": data("brokers.sync", "done") },
      { broker_auth_begin: () => new Promise((resolve) => (answer = resolve)), broker_auth_cancel: () => null },
    );
    fireEvent.click(button("Verify and save credentials"));
    await tick(50);
    fireEvent.click(button("Done"));
    answer(value("broker_auth_begin", "verified"));
    await tick(5_000);
    expect(sheet.argsOf("broker_auth_cancel").length, "the running login is cancelled").toBe(1);
    expect(sheet.of("brokers.sync"), "no sync for a closed sheet").toEqual([]);
    expect(sheet.of("brokers.connections"), "no refresh for a closed sheet").toEqual([]);
  });

  it("closing after a login settled cancels nothing", async () => {
    const sheet = mount(ZERODHA, API_CONNECTION, refreshes, begin(value("broker_auth_begin", "cancelled")));
    fireEvent.click(button("Verify and save credentials"));
    await tick(50);
    fireEvent.click(button("Done"));
    expect(sheet.argsOf("broker_auth_cancel")).toEqual([]);
  });
});

describe("statement PDF", () => {
  const pdf = (b64: string, size: number) => ({ name: "cas.pdf", size, mime: "application/pdf", content_b64: b64 });
  const csvOnly = (core: Record<string, unknown>, importPdf: () => unknown) =>
    mount(
      GROWW,
      null,
      { ...refreshes, "brokers.detail": { ok: true, broker: GROWW }, "brokers.create": data("brokers.create", "import"), ...core },
      { import_pdf: importPdf },
    );
  const passwordField = () => screen.getByLabelText("PDF password") as HTMLInputElement;

  const limits: [name: string, file: unknown, previewed: boolean, want: string][] = [
    ["4,000,000 bytes are accepted", pdf(`${"A".repeat(5_333_334)}==`, 4_000_000), true, "2 holdings · 1 with unknown cost"],
    ["4,000,001 bytes are refused", pdf(`${"A".repeat(5_333_335)}=`, 4_000_001), false, TOO_LARGE],
    ["a size the host understated is still refused", pdf(`${"A".repeat(5_333_335)}=`, 10), false, TOO_LARGE],
    ["the host's error", { error: "too_large" }, false, TOO_LARGE],
    ["nothing chosen ends quietly", null, false, ""],
  ];
  it.each(limits)("%s", async (name, file, previewed, want) => {
    const sheet = csvOnly({ "brokers.importPreview": data("brokers.importPreview", "holdings") }, () => file);
    fireEvent.change(passwordField(), { target: { value: "s3cret" } });
    fireEvent.click(button("Choose statement PDF…"));
    await tick(50);
    expect(passwordField().value, `${name}: the field is cleared when read`).toBe("");
    expect(sheet.of("brokers.importPreview").length, name).toBe(previewed ? 1 : 0);
    if (previewed) {
      expect(sheet.of("brokers.importPreview")[0]?.body, name).toMatchObject({ connection_id: "conn-csv", password: "s3cret", custody_account: "" });
      expect(screen.getByText(want), name).toBeTruthy();
    } else {
      expect(receipt(), name).toBe(want);
    }
  });

  it("asks for a custody account and previews it with the kept statement", async () => {
    const answers = [data("brokers.importPreview", "custody-accounts"), data("brokers.importPreview", "holdings")];
    const sheet = csvOnly({ "brokers.importPreview": () => answers.shift() }, () => value("import_pdf", "statement"));
    fireEvent.change(passwordField(), { target: { value: "pw" } });
    fireEvent.click(button("Choose statement PDF…"));
    await tick(50);
    expect(receipt()).toBe("Select one custody account. Re-enter the PDF password if required.");
    expect(screen.getByText("14 securities in this custody account.")).toBeTruthy();
    fireEvent.change(passwordField(), { target: { value: "pw2" } });
    fireEvent.click(button("Review account …0001"));
    await tick(50);
    expect(passwordField().value, "the re-entered password is cleared when read").toBe("");
    const [first, second] = sheet.of("brokers.importPreview").map((c) => c.body);
    expect(first).toMatchObject({ password: "pw", custody_account: "" });
    expect(second).toEqual({ ...first, password: "pw2", custody_account: "1208160000000001" });
    expect(second).toMatchObject({ document_base64: "JVBERi0xLjcK" });
    expect(screen.getByText("2 holdings · 1 with unknown cost")).toBeTruthy();
    expect(screen.queryByRole("list", { name: "Custody accounts" }), "the choice is gone with the preview").toBeNull();
    await tick(200_000);
    expect(receipt(), "a statement dropped after its preview does not expire later").not.toBe(EXPIRED);
  });

  it("a statement whose first preview fails is dropped at once, and a CSV import gives up a kept one", async () => {
    const previews = [{ ok: false, error: "The PDF password is wrong." }, data("brokers.importPreview", "custody-accounts")];
    csvOnly(
      { "brokers.importPreview": () => previews.shift(), "brokers.connections": { ok: true, connections: [] } },
      () => value("import_pdf", "statement"),
    );
    fireEvent.change(passwordField(), { target: { value: "wrong" } });
    fireEvent.click(button("Choose statement PDF…"));
    await tick(50);
    const failure = receipt();
    expect(failure).not.toBe("");
    await tick(200_000);
    expect(receipt(), "no expiry of a statement already dropped").toBe(failure);
    // Kept for an account choice, then a CSV import: the choice is gone and nothing expires later.
    fireEvent.click(button("Choose statement PDF…"));
    await tick(50);
    expect(screen.getByRole("list", { name: "Custody accounts" })).toBeTruthy();
    fireEvent.click(button("Choose CSV and preview…"));
    await tick(50);
    expect(screen.queryByRole("list", { name: "Custody accounts" })).toBeNull();
    await tick(200_000);
    expect(receipt()).not.toBe(EXPIRED);
  });

  it("drops the statement after 180 s and asks for it again", async () => {
    const sheet = csvOnly({ "brokers.importPreview": data("brokers.importPreview", "custody-accounts") }, () => value("import_pdf", "statement"));
    fireEvent.click(button("Choose statement PDF…"));
    await tick(50);
    await tick(100_000);
    // Re-entering the password for an account keeps the statement's own 180 s.
    fireEvent.change(passwordField(), { target: { value: "again" } });
    fireEvent.click(button("Review account …0001"));
    await tick(50);
    expect(sheet.of("brokers.importPreview").length).toBe(2);
    await tick(78_900);
    expect(receipt(), "kept before 180 s").not.toBe(EXPIRED);
    await tick(1_000);
    expect(receipt()).toBe(EXPIRED);
    fireEvent.click(button("Review account …0001"));
    await tick(50);
    expect(receipt()).toBe(GONE);
    expect(sheet.of("brokers.importPreview").length, "no preview with a dropped statement").toBe(2);
  });

  it("a kind change drops the account choice, the statement and the password", async () => {
    const sheet = csvOnly({ "brokers.importPreview": data("brokers.importPreview", "custody-accounts") }, () => value("import_pdf", "statement"));
    fireEvent.click(button("Choose statement PDF…"));
    await tick(50);
    fireEvent.change(passwordField(), { target: { value: "typed again" } });
    fireEvent.click(button("Trade history"));
    expect(screen.queryByRole("list", { name: "Custody accounts" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Choose statement PDF…" }), "PDF is for holdings only").toBeNull();
    fireEvent.click(button("Holdings snapshot"));
    expect(passwordField().value).toBe("");
    await tick(181_000);
    expect(receipt(), "a dropped statement does not expire later").not.toBe(EXPIRED);
    expect(sheet.of("brokers.importPreview").length).toBe(1);
  });
});

describe("CSV import", () => {
  const csvOnly = (preview: unknown) =>
    mount(
      GROWW,
      null,
      {
        ...refreshes,
        "brokers.connections": { ok: true, connections: [data("brokers.create", "import").connection] },
        "brokers.detail": { ok: true, broker: GROWW },
        "brokers.create": data("brokers.create", "import"),
        "brokers.importPreview": preview,
        "brokers.importCommit": data("brokers.importCommit", "ok"),
      },
      { import_csv: () => value("import_csv", "holdings") },
    );

  it("previews with the mapped columns, gates the commit on the overlap and commits the reviewed preview", async () => {
    const sheet = csvOnly(data("brokers.importPreview", "holdings"));
    fireEvent.change(screen.getByLabelText("symbol"), { target: { value: " Ticker " } });
    fireEvent.click(button("Choose CSV and preview…"));
    await tick(50);
    expect(sheet.argsOf("import_csv")).toEqual([{ extensions: ["csv"] }]);
    expect(sheet.of("brokers.create")[0]?.body).toEqual({ broker_id: "groww", label: "Groww", connection_kind: "import" });
    expect(sheet.of("brokers.importPreview")[0]?.body).toEqual({
      connection_id: "conn-csv",
      csv: value("import_csv", "holdings").text,
      resource: "holdings",
      columns: { symbol: "Ticker" },
    });
    expect(screen.getByText("INFY · INE009A01021")).toBeTruthy();
    expect(screen.getByText("Unknown")).toBeTruthy();
    expect(screen.getByText("Also present in other accounts: INFY")).toBeTruthy();
    expect(button("Commit reviewed import").disabled, "overlap not acknowledged").toBe(true);
    flip("These are separate assets and should be counted again");
    fireEvent.click(button("Commit reviewed import"));
    await tick(50);
    expect(sheet.of("brokers.importCommit")[0]?.body).toEqual({ connection_id: "conn-csv", preview_id: "prev-1", confirm_empty: false, confirm_overlap: true });
    expect(receipt()).toBe("Imported 2 holdings.");
  });

  it("a mapping change drops the preview", async () => {
    csvOnly(data("brokers.importPreview", "holdings"));
    fireEvent.click(button("Choose CSV and preview…"));
    await tick(50);
    expect(screen.getByRole("region", { name: "Preview" })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("qty"), { target: { value: "Quantity" } });
    expect(screen.queryByRole("region", { name: "Preview" })).toBeNull();
  });

  it("an empty holdings preview commits only with the clearing switch on", async () => {
    const sheet = csvOnly(data("brokers.importPreview", "empty-holdings"));
    fireEvent.click(button("Choose CSV and preview…"));
    await tick(50);
    expect(button("Commit reviewed import").disabled).toBe(true);
    flip("Clear this account's previous holdings");
    fireEvent.click(button("Commit reviewed import"));
    await tick(50);
    expect(sheet.of("brokers.importCommit")[0]?.body).toMatchObject({ preview_id: "prev-2", confirm_empty: true, confirm_overlap: false });
  });

  it("an unreadable file fails with its text and previews nothing", async () => {
    const sheet = mount(GROWW, null, { ...refreshes }, { import_csv: () => value("import_csv", "too-large") });
    fireEvent.click(button("Choose CSV and preview…"));
    await tick(50);
    expect(receipt()).toBe("The CSV could not be read.");
    expect(sheet.of("brokers.create")).toEqual([]);
  });
});

describe("the sheet's sections", () => {
  it("shows https sources only, the capabilities and the zerodha actions", async () => {
    mount(ZERODHA, API_CONNECTION, refreshes);
    expect(screen.getByText("CONNECTED")).toBeTruthy();
    expect(screen.getByText("Available · checked 2026-09-04")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Official source · kite.trade" })).toBeTruthy();
    expect(screen.queryByText(/insecure\.example/), "an http source is not offered").toBeNull();
    expect(screen.getByText("today only")).toBeTruthy();
    expect(screen.getByText("http://127.0.0.1:5310/kite")).toBeTruthy();
    expect(screen.getByLabelText("Credential fields").textContent).toBe('{\n  "api_key": "<API key>",\n  "access_token": "<Access token>"\n}');
    expect(screen.queryByRole("region", { name: "Import statements" }), "no import with an api connection").toBeNull();
    expect(screen.getByRole("button", { name: "Use: Use this account for market data" })).toBeTruthy();
  });

  it("reports an unreadable refresh", async () => {
    mount(ZERODHA, API_CONNECTION, { "brokers.connections": { ok: true, connections: "nope" }, "brokers.detail": refreshes["brokers.detail"], "brokers.marketData": data("brokers.marketData", "used") });
    fireEvent.click(button("Use: Use this account for market data"));
    await tick(50);
    expect(receipt()).toContain("Quote access verified. History: paid plan.");
    expect(receipt()).toContain("Could not refresh the account receipt. Reopen setup to check its status.");
  });
});
