import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { PRODUCT_PAGES } from "../../src/config/product";
import { IMPORT_VERSION, mergeHeron, matchMicrophone, normaliseLabel, resetHeronImportForTests, runHeronImport, matchImportedMicrophone, watchImportedMicrophone, type MediaDevicesAdapter } from "../../src/screens/first-run/api/heron";
import { LOOPBACK_ONLY, checkLoopback } from "../../src/shared/models/loopback";
import { MODELS_KEY, readRemembered } from "../../src/shared/models/models";
import { ALLOCATION_REFUSED, RISK_REFUSED, draftOf, recordOf, saveProblem, saveProfile } from "../../src/shared/profile/profile";
import { APPLE_PREFIX, GOOGLE_PREFIX, isBusy, prefixed, providerOf, retriesOffered } from "../../src/screens/first-run/rules";
import { TEXT, shellQuote, unpackedHelp } from "../../src/screens/first-run/unpacked";
import { INITIAL, ui, useUi } from "../../src/shell/store";
import { fixture } from "../../test-support/fixtures.js";
import { commandsOf, installFakeHost, settle } from "../../test-support/host";

beforeEach(() => {
  localStorage.clear();
  useUi.setState({ ...INITIAL });
  resetHeronImportForTests();
});
afterEach(() => setHostBridge(null));

describe("unpacked help", () => {
  const APPIMAGE = "/home/ann/Down loads/Tarn Agent's.AppImage";
  const rows = [
    {
      row: "FUSE works",
      facts: { distro: "debian", fusermount: true, dev_fuse: true, appimage: APPIMAGE, appdir: null },
      title: TEXT.titleFuseWorks,
      intro: TEXT.introFuseWorks,
      fuse: "FUSE works here. Quit, then open Tarn Agent's.AppImage itself rather than an unpacked copy.",
      blocks: [] as string[],
      deb: true,
      allUsers: false,
    },
    {
      row: "only fusermount",
      facts: { distro: "debian", fusermount: true, dev_fuse: false, appimage: null, appdir: "/tmp/.mount_x" },
      title: TEXT.titleNoFuse,
      intro: TEXT.introNoFuse,
      fuse: TEXT.onlyFusermount,
      blocks: [],
      deb: true,
      allUsers: true,
    },
    {
      row: "neither, Debian",
      facts: { distro: "debian", fusermount: false, dev_fuse: false, appimage: null, appdir: null },
      title: TEXT.titleNoFuse,
      intro: TEXT.introNoFuse,
      fuse: "Install FUSE, then quit and open the AppImage again:",
      blocks: ["Debian or Ubuntu (this system)", "Fedora"],
      deb: true,
      allUsers: false,
    },
    {
      row: "neither, Fedora",
      facts: { distro: "fedora", fusermount: false, dev_fuse: true, appimage: APPIMAGE, appdir: null },
      title: TEXT.titleNoFuse,
      intro: TEXT.introNoFuse,
      fuse: "Install FUSE, then quit and open Tarn Agent's.AppImage again:",
      blocks: ["Fedora (this system)", "Debian or Ubuntu"],
      deb: false,
      allUsers: false,
    },
  ];
  it.each(rows)("$row", (r) => {
    const help = unpackedHelp(r.facts, "0.2.18");
    expect(help.title, r.row).toBe(r.title);
    expect(help.intro, r.row).toBe(r.intro + TEXT.introTail);
    expect(help.fuse, r.row).toBe(r.fuse);
    expect(help.fuseBlocks.map((b) => b.label), r.row).toEqual(r.blocks);
    expect(help.deb !== null, r.row).toBe(r.deb);
    expect(help.allUsers !== null, r.row).toBe(r.allUsers);
  });

  it("quotes paths holding a single quote and a space, and the .deb name", () => {
    expect(shellQuote("a'b c")).toBe("'a'\\''b c'");
    const help = unpackedHelp({ distro: "debian", fusermount: false, dev_fuse: false, appimage: APPIMAGE, appdir: "/opt/x y/" }, "0.2.18");
    expect(help.allUsers?.block.command).toBe("sudo sh '/opt/x y/install-as-root.sh' '/home/ann/Down loads/Tarn Agent'\\''s.AppImage'");
    expect(help.allUsers?.run).toBe("/opt/tarn-agent/AppRun");
    expect(help.deb?.block.command).toBe("sudo apt install ./'Tarn Agent_0.2.18_amd64.deb'");
    expect(help.deb?.note).toBe(
      `Or, on Debian or Ubuntu, install the .deb package from ${PRODUCT_PAGES.releases.replace("https://", "")}. It needs no FUSE. In the download folder:`,
    );
    const noImage = unpackedHelp({ fusermount: false, dev_fuse: false, appimage: null, appdir: "/tmp/r" }, "1");
    expect(noImage.allUsers?.block.command, "the folder stands in for a missing AppImage").toBe("sudo sh '/tmp/r/install-as-root.sh' '/tmp/r'");
    expect(PRODUCT_PAGES.releases).toMatch(/^https:\/\/[^/]+\.invalid\//);
  });
});

describe("sign-in rules", () => {
  it("prefixes an error once, device attempts with Google's", () => {
    const rows: [string, Parameters<typeof prefixed>[0], string, string][] = [
      ["google", "google", "Denied.", `${GOOGLE_PREFIX} Denied.`],
      ["device", "device", "Denied.", `${GOOGLE_PREFIX} Denied.`],
      ["apple", "apple", "Denied.", `${APPLE_PREFIX} Denied.`],
      ["already prefixed", "google", `${GOOGLE_PREFIX} x`, `${GOOGLE_PREFIX} x`],
      ["other prefix is text", "apple", `${GOOGLE_PREFIX} x`, `${APPLE_PREFIX} ${GOOGLE_PREFIX} x`],
    ];
    for (const [row, kind, text, want] of rows) expect(prefixed(kind, text), row).toBe(want);
  });

  it("keeps apple and email, anything else is google", () => {
    for (const [given, want] of [["apple", "apple"], ["email", "email"], ["google", "google"], ["github", "google"], [null, "google"]] as const) {
      expect(providerOf(given), String(given)).toBe(want);
    }
  });

  it("gates the controls and the retries from the AuthState", () => {
    const idle = { attempt: false, emailRunning: false, signingOut: false, retrying: false };
    const auth = (session: "verified" | "retry" | "none", signout_pending: boolean) => ({ session, signout_pending, notice: null });
    const rows = [
      { row: "nothing", facts: { ...idle, auth: auth("none", false) }, busy: false, retries: [], hasSession: false },
      { row: "signout_pending", facts: { ...idle, auth: auth("verified", true) }, busy: true, retries: ["signout"], hasSession: true },
      { row: "session retry", facts: { ...idle, auth: auth("retry", false) }, busy: true, retries: ["verify"], hasSession: false },
      { row: "attempt", facts: { ...idle, attempt: true, auth: null }, busy: true, retries: [], hasSession: true },
      { row: "e-mail running", facts: { ...idle, emailRunning: true, auth: null }, busy: true, retries: [], hasSession: false },
      { row: "signing out", facts: { ...idle, signingOut: true, auth: null }, busy: true, retries: [], hasSession: false },
      { row: "core failed", facts: { ...idle, auth: auth("verified", false) }, busy: false, retries: ["core"], hasSession: true },
    ];
    for (const r of rows) {
      expect(isBusy(r.facts), r.row).toBe(r.busy);
      expect(retriesOffered({ auth: r.facts.auth, attempt: r.facts.attempt, hasSession: r.hasSession }), r.row).toEqual(r.retries);
    }
  });
});

describe("loopback check", () => {
  const rows: [string, string, string | null][] = [
    ["LAN address", "http://192.168.1.5:11434/v1", null],
    ["localhost with /v1/", "http://localhost:11434/v1/", "http://localhost:11434/v1"],
    ["default", "http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1"],
    ["[::1]", "http://[::1]:11434/v1", "http://[::1]:11434/v1"],
    ["upper case host saved lower", " HTTP://LOCALHOST:8080/ ", "http://localhost:8080"],
    ["user info", "http://user:pw@127.0.0.1:11434/v1", null],
    ["user name only", "http://user@localhost/v1", null],
    ["query", "http://127.0.0.1:11434/v1?x=1", null],
    ["empty query", "http://127.0.0.1:11434/v1?", null],
    ["fragment", "http://127.0.0.1:11434/v1#top", null],
    ["ftp", "ftp://127.0.0.1/v1", null],
    [".local", "http://box.local:11434/v1", null],
    ["not a URL", "127.0.0.1:11434", null],
    ["backslash form saved as parsed", "http://127.0.0.1\\@192.168.1.5/", "http://127.0.0.1/@192.168.1.5"],
  ];
  it.each(rows)("%s", (row, text, want) => {
    expect(checkLoopback(text), row).toBe(want);
  });
  it("refuses with the loopback sentence", () => {
    expect(LOOPBACK_ONLY).toBe("Loopback only — 127.0.0.1, localhost, or ::1. No LAN, no .local.");
  });
});

describe("research profile", () => {
  const stored = fixture("profile.get", "moderate").data.profile;

  it("refuses 60/30/5 and saves 60/30/10; lowering risk needs the phrase", async () => {
    const kept = draftOf(stored);
    expect(kept.split).toEqual([60, 30, 5]);
    const host = installFakeHost({ operations: { "profile.get": fixture("profile.get", "moderate"), "profile.save": fixture("profile.save", "ok") } });
    expect(await saveProfile(kept, "moderate", ""), "60/30/5").toBe(ALLOCATION_REFUSED);
    expect(commandsOf(host), "nothing sent for a refused split").toEqual([]);
    expect(await saveProfile({ ...kept, split: [60, 30, 10] }, "moderate", ""), "60/30/10").toBeNull();

    const lower = { ...kept, split: [60, 30, 10] as [number, number, number], single: { ...kept.single, risk_comfort: "conservative" } };
    expect(await saveProfile(lower, "moderate", "lower my risk"), "wrong phrase").toBe(RISK_REFUSED);
    expect(await saveProfile(lower, "moderate", "  LOWER My Risk Comfort "), "phrase trimmed, any case").toBeNull();
    // A baseline that was not a lowering is checked again against the stored profile.
    expect(await saveProfile(lower, null, ""), "re-read profile is the baseline").toBe(RISK_REFUSED);
    // A cleared risk comfort counts as moderate: below aggressive, level with moderate.
    const cleared = { ...lower, single: { ...kept.single, risk_comfort: null } };
    expect(await saveProfile(cleared, "aggressive", ""), "clearing aggressive").toBe(RISK_REFUSED);
    expect(saveProblem(cleared, "moderate", ""), "clearing moderate").toBeNull();
    const saves = host.calls.filter((c: { args: { operation?: string } }) => c.args.operation === "profile.save");
    expect(saves.length).toBe(2);
  });

  it("builds the record: sorted lists, currency, tax, created_ts kept", () => {
    const d = draftOf(stored);
    d.many.goals = ["speculation", "income"];
    d.many.too_hard = ["pre_revenue", "financials"];
    d.exclusions = " tobacco, ,Defence , alcohol";
    d.currency = "  ";
    d.single.tax_regime = "none";
    const r = recordOf(d);
    expect(r.goals).toEqual(["income", "speculation"]);
    expect(r.too_hard).toEqual(["financials", "pre_revenue"]);
    expect(r.exclusions).toEqual(["Defence", "alcohol", "tobacco"]);
    expect(r.home_currency, "blank currency").toBe("INR");
    expect(r.tax_regime, "none sent as empty text").toBe("");
    expect(r.created_ts).toBe(1700000000);
    expect(recordOf({ ...d, currency: "usd" }).home_currency).toBe("USD");
    expect(recordOf({ ...d, split: null }).core_pct).toBeNull();
  });
});

describe("earlier-edition import", () => {
  const settings = fixture("heron_import", "settings").value;

  it("merges only where nothing is set", () => {
    const rows = [
      { row: "zoom 1 takes 1.25 as 1.3", state: {}, field: "zoom", want: 1.3 },
      { row: "a set zoom stays", state: { zoom: 1.1 }, field: "zoom", want: undefined },
      { row: "plugins opens settings", state: {}, field: "selection", want: "settings" },
      { row: "plugins pane", state: {}, field: "settingsPane", want: "plugins" },
      { row: "an earlier import keeps the selection", state: { heronImported: true }, field: "selection", want: undefined },
      { row: "market macro", state: {}, field: "newsMarket", want: "macro" },
      { row: "thumbnails off", state: {}, field: "newsThumbnails", want: false },
      { row: "chat kept", state: { chatSessionId: "mine" }, field: "chatSessionId", want: undefined },
      { row: "mic notice", state: {}, field: "micImportLabel", want: "Default - Studio Mic" },
      { row: "a chosen mic stays", state: { micDeviceId: "x" }, field: "micImportNotice", want: undefined },
    ];
    for (const r of rows) {
      const out = mergeHeron({ ...INITIAL, ...r.state }, settings) as Record<string, unknown>;
      expect(out[r.field], r.row).toEqual(r.want);
      expect(out.heronImportVersion, r.row).toBe(IMPORT_VERSION);
    }
    expect(mergeHeron(INITIAL, { ...settings, selection: "home" }).selection, "home").toBe("chat");
    expect(mergeHeron(INITIAL, { ...settings, selection: "nowhere" }).selection, "unknown surface").toBeUndefined();
    expect(mergeHeron(INITIAL, { ...settings, selection: "chat", settings_pane: "support" }).settingsPane, "pane").toBe("support");
  });

  it("runs once, seeds known providers' models, and a null answer only finishes it", async () => {
    const long = "m".repeat(161);
    const host = installFakeHost({
      answers: { heron_import: { ...settings, model_by_provider: { openai: " gpt-x ", anthropic: long, nobody: "x", gemini: "  " } } },
    });
    await Promise.all([runHeronImport(), runHeronImport()]);
    expect(commandsOf(host)).toEqual(["heron_import"]);
    expect(readRemembered(), "at most 160 characters, known providers, non-blank").toEqual({ openai: "gpt-x" });
    expect(ui().zoom).toBe(1.3);
    expect(ui().heronImportVersion).toBe(2);

    useUi.setState({ ...INITIAL });
    resetHeronImportForTests();
    localStorage.setItem(MODELS_KEY, JSON.stringify({ openai: "mine", broken: 3 }));
    installFakeHost({ answers: { heron_import: fixture("heron_import", "none").value } });
    await runHeronImport();
    expect(ui().heronImported && ui().heronImportVersion === 2, "null answer").toBe(true);
    expect(ui().zoom).toBe(1);
    expect(readRemembered(), "non-text entries dropped").toEqual({ openai: "mine" });
  });

  it("a failure changes nothing and is tried at the next load", async () => {
    installFakeHost({ failures: { heron_import: fixture("heron_import", "fails").reject } });
    const before = { ...ui() };
    await runHeronImport();
    expect(ui().heronImportVersion).toBe(0);
    expect(ui().heronImported).toBe(false);
    expect(ui().zoom).toBe(before.zoom);
    resetHeronImportForTests();
    const host = installFakeHost({ answers: { heron_import: null } });
    await runHeronImport();
    expect(commandsOf(host)).toEqual(["heron_import"]);
    expect(ui().heronImportVersion).toBe(2);
  });
});

describe("imported microphone", () => {
  it("normalises labels", () => {
    const rows: [string, string, string][] = [
      ["Default prefix", "Default - Studio Mic", "studio mic"],
      ["no blanks", "Default-Studio Mic", "studio mic"],
      ["NFKC", "Ｓｔｕｄｉｏ Mic ", "studio mic"],
      ["word inside kept", "Studio Default - Mic", "studio default - mic"],
    ];
    for (const [row, label, want] of rows) expect(normaliseLabel(label), row).toBe(want);
  });

  it("chooses only a single match, and reruns on device changes", async () => {
    const devices = [
      { deviceId: "default", label: "Default - Studio Mic" },
      { deviceId: "a", label: "Studio Mic" },
      { deviceId: "b", label: "Webcam" },
    ];
    expect(matchMicrophone("Default - Studio Mic", devices), "one match, default skipped").toBe("a");
    expect(matchMicrophone("Studio Mic", [...devices, { deviceId: "c", label: "studio mic" }]), "two equal").toBeNull();

    let list = [...devices, { deviceId: "c", label: "STUDIO MIC" }];
    const handlers: (() => void)[] = [];
    const adapter: MediaDevicesAdapter = { audioInputs: async () => list, onChange: (h) => (handlers.push(h), () => {}) };
    useUi.setState({ micImportNotice: true, micImportLabel: "Studio Mic", micDeviceId: null });
    await matchImportedMicrophone(adapter);
    expect(ui().micImportNotice, "two matches keep it pending").toBe(true);
    list = devices;
    await matchImportedMicrophone(adapter);
    await settle();
    expect(ui().micDeviceId).toBe("a");
    expect(ui().micImportNotice).toBe(false);
  });

  // Following the devices starts the engine's media stack; it is only worth
  // it while an imported microphone waits for its match.
  it("follows the devices only while a notice is pending", async () => {
    const rows = [
      { row: "no notice", state: { micImportNotice: false, micImportLabel: null, micDeviceId: null }, listening: 0, listed: 0 },
      { row: "a microphone chosen already", state: { micImportNotice: true, micImportLabel: "Studio Mic", micDeviceId: "x" }, listening: 0, listed: 0 },
      { row: "notice pending", state: { micImportNotice: true, micImportLabel: "Studio Mic", micDeviceId: null }, listening: 1, listed: 1 },
    ];
    for (const r of rows) {
      useUi.setState({ ...INITIAL, ...r.state });
      let listening = 0;
      let listed = 0;
      const adapter: MediaDevicesAdapter = {
        audioInputs: async () => (listed++, [{ deviceId: "b", label: "Webcam" }]),
        onChange: () => (listening++, () => listening--),
      };
      const stop = watchImportedMicrophone(adapter);
      await settle();
      expect(listening, r.row).toBe(r.listening);
      expect(listed, r.row).toBe(r.listed);
      stop();
      expect(listening, `${r.row}: after the stop`).toBe(0);
    }
  });

  it("starts following when a notice arrives and stops once a microphone is chosen", async () => {
    useUi.setState({ micImportNotice: false, micImportLabel: null, micDeviceId: null });
    let listening = 0;
    let list = [{ deviceId: "b", label: "Webcam" }];
    const handlers: (() => void)[] = [];
    const adapter: MediaDevicesAdapter = {
      audioInputs: async () => list,
      onChange: (h) => {
        listening++;
        handlers.push(h);
        return () => listening--;
      },
    };
    const stop = watchImportedMicrophone(adapter);
    expect(listening, "before the notice").toBe(0);
    useUi.setState({ micImportNotice: true, micImportLabel: "Studio Mic" });
    await settle();
    expect(listening, "while the notice is pending").toBe(1);
    expect(ui().micDeviceId, "no match yet").toBeNull();
    list = [...list, { deviceId: "a", label: "Studio Mic" }];
    for (const h of handlers) h();
    await settle();
    expect(ui().micDeviceId, "matched on the device change").toBe("a");
    expect(listening, "after the match").toBe(0);
    stop();
  });
});
