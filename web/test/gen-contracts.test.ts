import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { hostTexts, loadContracts } from "../scripts/gen-contracts.mjs";

const temps: string[] = [];
afterEach(() => {
  for (const dir of temps.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
});

type Row = Record<string, unknown>;

// A contracts folder holding one gated command, one plain command and one
// event command; `change` rewrites the gated row (or the others) before it is written.
function contracts(change: (doc: { commands: Row[]; event_commands: Row[] }) => void) {
  const doc = {
    owners: { vault: "credential vault" },
    windows: ["main", "tray"],
    commands: [
      {
        name: "secret_get",
        owner: "vault",
        kind: "async",
        windows: ["main"],
        args: [{ name: "scope", type: "string" }, { name: "name", type: "string", optional: true }],
        access: "core",
      },
      { name: "secret_list", owner: "vault", kind: "sync", windows: ["main", "tray"], args: [] },
    ] as Row[],
    event_commands: [{ name: "plugin:event|listen", windows: ["main"] }] as Row[],
  };
  change(doc);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarn-gen-contracts-"));
  temps.push(dir);
  fs.writeFileSync(path.join(dir, "commands.json"), JSON.stringify(doc));
  fs.writeFileSync(path.join(dir, "policy.json"), JSON.stringify({ csp: "default-src 'none'", page_csp: "default-src 'self'" }));
  return dir;
}

const gated = (doc: { commands: Row[] }) => doc.commands[0]!;
// Moves the gated row's access check under another member name.
const accessAs = (member: string) => (doc: { commands: Row[] }) => {
  const row = gated(doc);
  row[member] = row.access;
  delete row.access;
};

describe("the command contracts", () => {
  it("load a well-formed file with each row's access check", () => {
    const loaded = loadContracts(contracts(() => {}));
    expect(loaded.commands.map((c: Row) => [c.name, c.access])).toEqual([
      ["secret_get", "core"],
      ["secret_list", undefined],
    ]);
  });

  // Each row would otherwise build, and a misspelt access member would run the body ungated.
  const refused: [name: string, change: (doc: { commands: Row[]; event_commands: Row[] }) => void, message: RegExp][] = [
    ["access misspelt", accessAs("acess"), /secret_get: unknown member "acess"/],
    ["access capitalised", accessAs("Access"), /secret_get: unknown member "Access"/],
    ["access with a trailing blank", accessAs("access "), /secret_get: unknown member "access "/],
    ["an unknown member on a plain row", (d) => void (d.commands[1]!.acces = "core"), /secret_list: unknown member "acces"/],
    ["an unknown access value", (d) => void (gated(d).access = "Core"), /secret_get: unknown access "Core"/],
    ["an access value inherited by every object", (d) => void (gated(d).access = "toString"), /secret_get: unknown access "toString"/],
    ["an empty access value", (d) => void (gated(d).access = ""), /secret_get: unknown access ""/],
    ["a null access", (d) => void (gated(d).access = null), /secret_get: unknown access null/],
    ["a gate on a body of the GTK thread", (d) => void (gated(d).kind = "sync"), /secret_get: an access check needs an async body/],
    ["an argument member misspelt", (d) => void ((gated(d).args as Row[])[1] = { name: "name", type: "string", optinal: true }), /secret_get\.name: unknown member "optinal"/],
    ["an argument's optional flag not a boolean", (d) => void ((gated(d).args as Row[])[1]!.optional = "yes"), /secret_get\.name: optional must be true or false/],
    ["an argument type inherited by every object", (d) => void ((gated(d).args as Row[])[0]!.type = "constructor"), /secret_get\.scope: unknown type "constructor"/],
    ["an owner inherited by every object", (d) => void (gated(d).owner = "hasOwnProperty"), /secret_get: unknown owner "hasOwnProperty"/],
    ["an event command with a command's member", (d) => void (d.event_commands[0]!.access = "core"), /plugin:event\|listen: unknown member "access"/],
  ];
  it.each(refused)("refuse %s, naming the row", (name, change, message) => {
    const dir = contracts(change);
    expect(() => loadContracts(dir), name).toThrow(message);
  });
});

describe("the host's sentences the page reads", () => {
  const WANTED = [{ name: "BUSY", about: "busy", header: "src/texts.hpp", constant: "kBusy" }];
  // A host tree holding one header with `body`.
  function header(body: string) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "tarn-gen-texts-"));
    temps.push(root);
    fs.mkdirSync(path.join(root, "src"));
    fs.writeFileSync(path.join(root, "src/texts.hpp"), body);
    return root;
  }
  const line = (text: string) => `inline constexpr std::string_view kBusy = "${text}";\n`;

  it("reads each constant's text from its header", () => {
    const root = header(`// texts\n${line("Busy; try again.")}inline constexpr std::string_view kBusyToo = "other";\n`);
    expect(hostTexts(root, WANTED)).toEqual([{ name: "BUSY", about: "busy", text: "Busy; try again." }]);
  });

  it("reads the product's header", () => {
    const [busy] = hostTexts();
    expect(busy?.text, "the thumbnail sentence").toMatch(/^Too many images are being prepared/);
  });

  // Each would hand the page a text the host never answers.
  const refused: [name: string, body: string][] = [
    ["a missing constant", "// nothing here\n"],
    ["a constant defined twice", line("one") + line("two")],
    ["an escaped quote in the literal", line("say \\\"hi\\\"")],
    ["an escaped backslash in the literal", line("a\\\\b")],
    ["a literal joined from pieces", `inline constexpr std::string_view kBusy = "a" "b";\n`],
    ["a text that is not printable ASCII", line("caf\u00e9")],
    ["an empty text", line("")],
  ];
  it.each(refused)("refuse %s", (name, body) => {
    expect(() => hostTexts(header(body), WANTED), name).toThrow(/src\/texts\.hpp.*kBusy/);
  });
});
