#!/usr/bin/env node
// Generates both sides' views of contracts/commands.json and contracts/policy.json:
//   --cpp <dir>  contracts.gen.cpp: the host's command name table, resolved
//                grant table and content security policies
//   --ts <dir>   commands.ts: the interface's typed invoke map and the grant
//                table the fake host enforces; operations.ts: the routes of
//                contracts/control-api.json that the host relays; events.ts:
//                the event ids of contracts/ui-events.json; texts.ts: the
//                host's sentences that the page tells apart, read from the
//                host's headers where they are defined
// Node built-ins only, so the host builds without the interface's packages.
// A file is rewritten only when its text changes, so builds stay incremental.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const contractsDir = path.resolve(here, "../../contracts");

const ARG_TYPES = {
  string: "string",
  number: "number",
  u64: "number", // a whole number from 0 to 2^64-1 (request ids)
  boolean: "boolean",
  json: "unknown",
  "string[]": "string[]",
};

// The checks the dispatcher applies before a body runs, as CommandAccess names them.
const ACCESS_CHECKS = { core: "core", core_locked: "core_locked" };

// The members each kind of row may have. A member outside its list fails the
// build: a misspelt "access" would otherwise leave a command without its gate.
const COMMAND_MEMBERS = ["name", "owner", "kind", "windows", "args", "access"];
const ARG_MEMBERS = ["name", "type", "optional"];
const EVENT_COMMAND_MEMBERS = ["name", "windows"];

function die(message) {
  throw new Error(`gen-contracts: ${message}`);
}

// A key of the table itself, never one every object inherits ("toString").
const known = (table, key) => typeof key === "string" && Object.hasOwn(table, key);

function checkMembers(row, label, members) {
  for (const member of Object.keys(row)) {
    if (!members.includes(member)) die(`${label}: unknown member ${JSON.stringify(member)}`);
  }
}

// Reads and checks the contract files; answers {windows, commands, eventCommands, policy}.
export function loadContracts(dir = contractsDir) {
  const doc = JSON.parse(fs.readFileSync(path.join(dir, "commands.json"), "utf8"));
  const policy = JSON.parse(fs.readFileSync(path.join(dir, "policy.json"), "utf8"));
  const windows = doc.windows;
  if (!Array.isArray(windows) || windows.length === 0 || windows.length > 8) die("windows must list 1 to 8 labels");
  const owners = doc.owners ?? {};
  const seen = new Set();
  const checkWindows = (entry) => {
    if (!Array.isArray(entry.windows)) die(`${entry.name}: windows must be a list`);
    const labels = new Set();
    for (const label of entry.windows) {
      if (!windows.includes(label)) die(`${entry.name}: unknown window label ${JSON.stringify(label)}`);
      if (labels.has(label)) die(`${entry.name}: window ${label} listed twice`);
      labels.add(label);
    }
  };
  for (const c of doc.commands) {
    if (!/^[a-z][a-z0-9_]*$/.test(c.name)) die(`bad command name ${JSON.stringify(c.name)}`);
    if (seen.has(c.name)) die(`command ${c.name} listed twice`);
    seen.add(c.name);
    checkMembers(c, c.name, COMMAND_MEMBERS);
    if (!known(owners, c.owner)) die(`${c.name}: unknown owner ${JSON.stringify(c.owner)}`);
    if (c.kind !== "sync" && c.kind !== "async") die(`${c.name}: kind must be sync or async`);
    checkWindows(c);
    if (c.access !== undefined) {
      if (!known(ACCESS_CHECKS, c.access)) die(`${c.name}: unknown access ${JSON.stringify(c.access)}`);
      // Only a task may wait for the gate and the lock; the GTK thread never waits.
      if (c.kind !== "async") die(`${c.name}: an access check needs an async body`);
    }
    const argNames = new Set();
    for (const a of c.args ?? []) {
      if (!/^[a-z][A-Za-z0-9]*$/.test(a.name)) die(`${c.name}: bad argument name ${JSON.stringify(a.name)}`);
      if (argNames.has(a.name)) die(`${c.name}: argument ${a.name} listed twice`);
      argNames.add(a.name);
      checkMembers(a, `${c.name}.${a.name}`, ARG_MEMBERS);
      if (!known(ARG_TYPES, a.type)) die(`${c.name}.${a.name}: unknown type ${JSON.stringify(a.type)}`);
      if (a.optional !== undefined && typeof a.optional !== "boolean") die(`${c.name}.${a.name}: optional must be true or false`);
    }
  }
  for (const e of doc.event_commands) {
    if (!/^plugin:[a-z-]+\|[a-z_]+$/.test(e.name)) die(`bad event command key ${JSON.stringify(e.name)}`);
    if (seen.has(e.name)) die(`command ${e.name} listed twice`);
    seen.add(e.name);
    checkMembers(e, e.name, EVENT_COMMAND_MEMBERS);
    checkWindows(e);
  }
  for (const key of ["csp", "page_csp"]) {
    if (typeof policy[key] !== "string" || /["\\\n]/.test(policy[key])) die(`policy.json: ${key} must be a plain text`);
  }
  return { windows, commands: doc.commands, eventCommands: doc.event_commands, policy };
}

// Every granted key (commands with at least one window, then the event
// commands) with its window labels, sorted by key in byte order.
export function grantTable({ commands, eventCommands }) {
  return [...commands, ...eventCommands]
    .filter((c) => c.windows.length > 0)
    .map((c) => ({ key: c.name, windows: c.windows }))
    .sort((a, b) => (Buffer.compare(Buffer.from(a.key), Buffer.from(b.key))));
}

const cppString = (text) => JSON.stringify(text); // the texts are ASCII without escapes that differ

function renderCpp(contracts) {
  const { windows, commands, policy } = contracts;
  const mask = (labels) => labels.map((l) => 1 << windows.indexOf(l)).reduce((a, b) => a | b, 0);
  const lines = [];
  lines.push("// Generated by web/scripts/gen-contracts.mjs from contracts/. Do not edit.");
  lines.push('#include "app/permissions.hpp"');
  lines.push("");
  lines.push("namespace tarn::app::generated {");
  lines.push("namespace {");
  lines.push("");
  lines.push(`constexpr std::string_view kWindowLabels[] = {${windows.map(cppString).join(", ")}};`);
  lines.push("");
  const cppArgType = { string: "string", number: "number", u64: "u64", boolean: "boolean", json: "json", "string[]": "string_list" };
  for (const c of commands) {
    if (!(c.args ?? []).length) continue;
    lines.push(`constexpr ArgInfo kArgs_${c.name}[] = {`);
    for (const a of c.args) {
      lines.push(`    {${cppString(a.name)}, ArgType::${cppArgType[a.type]}, ${a.optional ? "true" : "false"}},`);
    }
    lines.push("};");
  }
  lines.push("");
  lines.push("constexpr CommandInfo kCommands[] = {");
  for (const c of commands) {
    const args = (c.args ?? []).length ? `kArgs_${c.name}` : "{}";
    const access = `CommandAccess::${c.access === undefined ? "none" : ACCESS_CHECKS[c.access]}`;
    lines.push(`    {${cppString(c.name)}, ${cppString(c.owner)}, CommandKind::${c.kind}, ${mask(c.windows)}, ${args}, ${access}},`);
  }
  lines.push("};");
  lines.push("");
  lines.push("constexpr Grant kGrants[] = {");
  for (const g of grantTable(contracts)) lines.push(`    {${cppString(g.key)}, ${mask(g.windows)}},`);
  lines.push("};");
  lines.push("");
  lines.push("}  // namespace");
  lines.push("");
  lines.push("std::span<const std::string_view> window_labels() { return kWindowLabels; }");
  lines.push("std::span<const CommandInfo> commands() { return kCommands; }");
  lines.push("std::span<const Grant> grants() { return kGrants; }");
  lines.push(`std::string_view content_security_policy() { return ${cppString(policy.csp)}; }`);
  lines.push(`std::string_view page_content_security_policy() { return ${cppString(policy.page_csp)}; }`);
  lines.push("");
  lines.push("}  // namespace tarn::app::generated");
  return lines.join("\n") + "\n";
}

function tsArgs(c) {
  const args = c.args ?? [];
  if (args.length === 0) return "Record<string, never>";
  const fields = args.map((a) => `${a.name}${a.optional ? "?" : ""}: ${ARG_TYPES[a.type]}${a.optional ? " | null" : ""}`);
  return `{ ${fields.join("; ")} }`;
}

function renderTs(contracts) {
  const { windows, commands, eventCommands, policy } = contracts;
  const lines = [];
  lines.push("// Generated by scripts/gen-contracts.mjs from contracts/. Do not edit.");
  lines.push("");
  lines.push(`export const WINDOW_LABELS = ${JSON.stringify(windows)} as const;`);
  lines.push("export type WindowLabel = (typeof WINDOW_LABELS)[number];");
  lines.push("");
  lines.push("/** The arguments the page sends with each host command. */");
  lines.push("export interface CommandArgs {");
  for (const c of commands) lines.push(`  ${c.name}: ${tsArgs(c)};`);
  lines.push("}");
  lines.push("export type CommandName = keyof CommandArgs;");
  lines.push("");
  lines.push("export interface CommandInfo {");
  lines.push("  readonly owner: string;");
  lines.push('  readonly kind: "sync" | "async";');
  lines.push("  readonly windows: readonly WindowLabel[];");
  lines.push("}");
  lines.push("");
  lines.push("export const COMMANDS: { readonly [K in CommandName]: CommandInfo } = {");
  for (const c of commands) {
    lines.push(`  ${c.name}: { owner: ${JSON.stringify(c.owner)}, kind: ${JSON.stringify(c.kind)}, windows: ${JSON.stringify(c.windows)} },`);
  }
  lines.push("};");
  lines.push("");
  lines.push("/** Every granted command key with the window labels that may call it. */");
  lines.push("export const GRANTS: ReadonlyMap<string, readonly WindowLabel[]> = new Map<string, readonly WindowLabel[]>([");
  for (const g of grantTable(contracts)) lines.push(`  [${JSON.stringify(g.key)}, ${JSON.stringify(g.windows)}],`);
  lines.push("]);");
  lines.push("");
  lines.push(`export const EVENT_COMMANDS = ${JSON.stringify(eventCommands.map((e) => e.name))} as const;`);
  lines.push("");
  lines.push(`export const HOST_POLICY = ${JSON.stringify(policy.csp)};`);
  lines.push(`export const PAGE_POLICY = ${JSON.stringify(policy.page_csp)};`);
  return lines.join("\n") + "\n";
}

const ROUTE_COUNT = 101;
const HOST_ONLY_COUNT = 11;

// The relayable routes of the core's operation manifest: every route that is
// not host-only, with its method, path, time-out (a class name or seconds),
// query keys and whether a 400 answer carries a body. Fails unless the
// manifest holds the route count both sides were built for.
export function operationTable(dir = contractsDir) {
  const doc = JSON.parse(fs.readFileSync(path.join(dir, "control-api.json"), "utf8"));
  const routes = doc.routes;
  if (!Array.isArray(routes) || routes.length !== ROUTE_COUNT) die(`control-api.json must hold ${ROUTE_COUNT} routes`);
  const hostOnly = routes.filter((r) => r.mantle_only === true);
  if (hostOnly.length !== HOST_ONLY_COUNT) die(`control-api.json must mark ${HOST_ONLY_COUNT} routes host-only, not ${hostOnly.length}`);
  const seen = new Set();
  return routes
    .filter((r) => r.mantle_only !== true)
    .map((r) => {
      if (typeof r.op !== "string" || seen.has(r.op)) die(`bad or repeated operation ${JSON.stringify(r.op)}`);
      seen.add(r.op);
      const timeout = r.timeout ?? "fast";
      if (typeof timeout !== "number" && !(timeout in doc.timeouts_seconds)) die(`${r.op}: unknown time-out ${JSON.stringify(timeout)}`);
      return {
        op: r.op,
        method: r.method,
        path: r.path,
        timeout,
        query: r.query ?? [],
        accepts400: r.accepts_400_body === true,
      };
    });
}

function renderOperationsTs(table) {
  const lines = [];
  lines.push("// Generated by scripts/gen-contracts.mjs from contracts/control-api.json. Do not edit.");
  lines.push("");
  lines.push("export interface OperationRoute {");
  lines.push('  readonly method: "GET" | "POST" | "PUT" | "PATCH" | "DELETE";');
  lines.push("  readonly path: string;");
  lines.push("  /** A time-out class of the manifest, or seconds. */");
  lines.push("  readonly timeout: string | number;");
  lines.push("  readonly query: readonly string[];");
  lines.push("  readonly accepts400: boolean;");
  lines.push("}");
  lines.push("");
  lines.push("/** Every operation the host relays for the page. */");
  lines.push("export const OPERATIONS: { readonly [op: string]: OperationRoute } = {");
  for (const r of table) {
    const { op, ...route } = r;
    lines.push(`  ${JSON.stringify(op)}: ${JSON.stringify(route)},`);
  }
  lines.push("};");
  return lines.join("\n") + "\n";
}

const EVENT_COUNT = 35;

// The interface event ids the host records, in the allow-list's order; fails
// unless the list is an array of distinct ids of the count both sides know.
export function interfaceEventIds(dir = contractsDir) {
  const ids = JSON.parse(fs.readFileSync(path.join(dir, "ui-events.json"), "utf8"));
  if (!Array.isArray(ids) || ids.length !== EVENT_COUNT) die(`ui-events.json must list ${EVENT_COUNT} event ids`);
  const seen = new Set();
  for (const id of ids) {
    if (typeof id !== "string" || !/^[a-z]+\.[a-z-]+$/.test(id)) die(`bad event id ${JSON.stringify(id)}`);
    if (seen.has(id)) die(`event id ${id} listed twice`);
    seen.add(id);
  }
  return ids;
}

function renderEventsTs(ids) {
  const lines = [];
  lines.push("// Generated by scripts/gen-contracts.mjs from contracts/ui-events.json. Do not edit.");
  lines.push("");
  lines.push("/** Every interface event id the host records, in the allow-list's order. */");
  lines.push("export const INTERFACE_EVENT_IDS = [");
  for (const id of ids) lines.push(`  ${JSON.stringify(id)},`);
  lines.push("] as const;");
  lines.push("export type InterfaceEventId = (typeof INTERFACE_EVENT_IDS)[number];");
  return lines.join("\n") + "\n";
}

// Host sentences the page acts on, each read from the one header that
// defines it as `inline constexpr std::string_view <constant> = "…";`. The
// host answers a command's failure as one sentence, so the page can only tell
// one failure from another by its text; reading it from the header keeps the
// two sides from drifting apart.
const HOST_TEXTS = [
  {
    name: "THUMBNAIL_BUSY",
    about: "news_thumbnail's answer when too many renders wait: ask again later, not a failure.",
    header: "src/thumbs/fetch.hpp",
    constant: "kDecodesBusy",
  },
];

export const hostRoot = path.resolve(here, "../..");

// Each text of HOST_TEXTS as {name, about, text}; fails unless its header
// defines the constant exactly once as a plain literal.
export function hostTexts(root = hostRoot, wanted = HOST_TEXTS) {
  return wanted.map(({ name, about, header, constant }) => {
    const source = fs.readFileSync(path.join(root, header), "utf8");
    const pattern = new RegExp(`^inline constexpr std::string_view ${constant} = "([^"\\\\\\n]*)";$`, "gm");
    const found = [...source.matchAll(pattern)];
    if (found.length !== 1) die(`${header} must define ${constant} once as a plain text`);
    const text = found[0][1];
    if (!/^[ -~]+$/.test(text)) die(`${header}: ${constant} must be printable ASCII`);
    return { name, about, text };
  });
}

function renderTextsTs(texts) {
  const lines = [];
  lines.push("// Generated by scripts/gen-contracts.mjs from the host's headers. Do not edit.");
  for (const { name, about, text } of texts) {
    lines.push("");
    lines.push(`/** ${about} */`);
    lines.push(`export const ${name} = ${JSON.stringify(text)};`);
  }
  return lines.join("\n") + "\n";
}

function writeIfChanged(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  if (fs.existsSync(file) && fs.readFileSync(file, "utf8") === text) return;
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

function main(argv) {
  const contracts = loadContracts();
  let wrote = false;
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, dir] = [argv[i], argv[i + 1]];
    if (!dir) die(`${flag} needs a folder`);
    if (flag === "--cpp") writeIfChanged(path.join(dir, "contracts.gen.cpp"), renderCpp(contracts));
    else if (flag === "--ts") {
      writeIfChanged(path.join(dir, "commands.ts"), renderTs(contracts));
      writeIfChanged(path.join(dir, "operations.ts"), renderOperationsTs(operationTable()));
      writeIfChanged(path.join(dir, "events.ts"), renderEventsTs(interfaceEventIds()));
      writeIfChanged(path.join(dir, "texts.ts"), renderTextsTs(hostTexts()));
    }
    else die(`unknown option ${flag}`);
    wrote = true;
  }
  if (!wrote) die("usage: gen-contracts.mjs [--cpp <dir>] [--ts <dir>]");
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
