// The interface's folder rules, read from the sources themselves:
// - a feature imports another feature only through that feature's api door
//   (its `api.ts` or `api/` folder); the shell is the frame every screen lives
//   in, so features may lean on it, but it reaches a feature only through the
//   feature's api door too;
// - shared code (shared/, host/, generated/, config/, styles, fonts) imports no
//   feature; like every feature it may lean on the shell's frame (its store,
//   bridge and clipboard);
// - a view (a .tsx file) never calls the host's `invoke`, nor the typed
//   wrappers around it, nor marks reads stale by hand: it calls the hooks and
//   functions of its feature's api module, whose writes name once the reads
//   they make stale.
import fs from "node:fs";
import path from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = path.resolve(__dirname, "../../src");

/** Folders (or single files) relative to src/, by owner; "*Chunk.tsx" matches the lazy screen entries. */
const FEATURES: readonly (readonly [name: string, roots: readonly string[]])[] = [
  ["first-run", ["screens/first-run"]],
  ["shell", ["shell", "status", "tray", "update", "palette", "screens/*Chunk.tsx", "App.tsx", "main.tsx", "Credits.tsx", "jitless.ts"]],
  ["research", ["screens/research"]],
  ["portfolio", ["screens/portfolio"]],
  ["market", ["screens/market"]],
  ["news", ["screens/news"]],
  ["chat", ["screens/chat"]],
  ["voice", ["voice"]],
  ["settings", ["screens/settings"]],
];
const SHARED = ["shared", "host", "generated", "config", "styles", "fonts"];
const HOST_DOOR = "host/host.ts";

/** The typed ways to reach the host, wherever they are defined; only api modules (and non-view code) call them. */
const WRAPPERS: readonly (readonly [name: string, home: string])[] = [
  ["callOperation", "shell/bridge.ts"],
  ["callChecked", "shell/bridge.ts"],
  ["invokeChecked", "shared/answers.ts"],
  ["callAnswer", "shared/answers.ts"],
  ["settingsInvoke", "screens/settings/api/answers.ts"],
  ["settingsCall", "screens/settings/api/answers.ts"],
  ["brokerCall", "screens/settings/brokers/calls.ts"],
  ["sendForm", "screens/research/api/forms.ts"],
];
const WRAPPER_NAMES = new Set(WRAPPERS.map(([name]) => name));

type Owner = { kind: "shared" } | { kind: "feature"; name: string; root: string };

function matches(rel: string, root: string): boolean {
  if (root.includes("*")) {
    const [dir, tail] = [path.posix.dirname(root), path.posix.basename(root).replace("*", "")];
    return path.posix.dirname(rel) === dir && rel.endsWith(tail);
  }
  return rel === root || rel.startsWith(`${root}/`);
}

export function ownerOf(rel: string): Owner | null {
  if (SHARED.some((root) => matches(rel, root))) return { kind: "shared" };
  for (const [name, roots] of FEATURES) {
    const root = roots.find((r) => matches(rel, r));
    if (root) return { kind: "feature", name, root };
  }
  return null;
}

function isApiDoor(rel: string, owner: Owner): boolean {
  if (owner.kind !== "feature" || owner.root.includes("*") || !rel.startsWith(`${owner.root}/`)) return false;
  const inside = rel.slice(owner.root.length + 1);
  return /^api\.tsx?$/.test(inside) || inside.startsWith("api/");
}

/** Why an import of `to` from `from` breaks the folder rules, or null when it keeps them. */
export function importFault(from: string, to: string): string | null {
  const a = ownerOf(from);
  const b = ownerOf(to);
  if (!a) return `${from} belongs to no feature and is not shared: add its folder to the table`;
  if (!b) return `${to} belongs to no feature and is not shared: add its folder to the table`;
  if (b.kind === "shared") return null;
  if (b.name === "shell") return null;
  if (a.kind === "shared") return `shared ${from} imports ${to} of ${b.name}`;
  if (a.name === b.name) return null;
  if (isApiDoor(to, b)) return null;
  // A lazy screen entry exists only to put its screen in a chunk of its own,
  // and is the door the shell opens that screen by.
  if (a.root === "screens/*Chunk.tsx" || /Chunk\.tsx$/.test(to)) return null;
  return `${from} (${a.name}) imports ${to} of ${b.name} past its api door`;
}

function walk(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return walk(full);
    return /\.(ts|tsx)$/.test(e.name) && !e.name.endsWith(".d.ts") ? [full] : [];
  });
}

function resolveImport(fromAbs: string, spec: string): string | null {
  if (!spec.startsWith(".")) return null;
  const base = path.resolve(path.dirname(fromAbs), spec);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, path.join(base, "index.ts"), path.join(base, "index.tsx")]) {
    if (fs.existsSync(candidate) && fs.statSync(candidate).isFile()) return candidate;
  }
  // A file the build generates (src/generated) may not exist before the contracts run.
  return /\.(css|json|svg|png|ttf|woff2?)$/.test(spec) ? base : `${base}.ts`;
}

interface Source {
  rel: string;
  imports: { spec: string; target: string | null }[];
  /** Names bound from the host door's `invoke` (aliases included), or "*" for a namespace import. */
  invokes: string[];
  /** Calls of a typed host wrapper (by the wrapper's own name) and of `invalidateQueries`, in source order. */
  calls: string[];
}

export function readSource(rel: string, text: string, resolve: (spec: string) => string | null): Source {
  const file = ts.createSourceFile(rel, text, ts.ScriptTarget.Latest, false, rel.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const imports: Source["imports"] = [];
  const invokes: string[] = [];
  const calls: string[] = [];
  // Local name -> wrapper name, aliases included; a namespace import maps its prefix.
  const bound = new Map<string, string>();
  const namespaces = new Set<string>();
  for (const statement of file.statements) {
    if (!ts.isImportDeclaration(statement)) continue;
    const bindings = statement.importClause?.namedBindings;
    if (bindings && ts.isNamespaceImport(bindings)) namespaces.add(bindings.name.text);
    if (bindings && ts.isNamedImports(bindings)) {
      for (const el of bindings.elements) {
        const original = (el.propertyName ?? el.name).text;
        if (WRAPPER_NAMES.has(original)) bound.set(el.name.text, original);
      }
    }
  }
  const visit = (node: ts.Node) => {
    if (ts.isCallExpression(node)) {
      const callee = node.expression;
      if (ts.isIdentifier(callee) && bound.has(callee.text)) calls.push(bound.get(callee.text)!);
      if (ts.isPropertyAccessExpression(callee)) {
        const name = callee.name.text;
        if (name === "invalidateQueries") calls.push(name);
        else if (WRAPPER_NAMES.has(name) && ts.isIdentifier(callee.expression) && namespaces.has(callee.expression.text)) calls.push(name);
      }
    }
    let spec: string | null = null;
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      spec = node.moduleSpecifier.text;
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
      const arg = node.arguments[0];
      if (arg && ts.isStringLiteralLike(arg)) spec = arg.text;
    }
    if (spec !== null) {
      const target = resolve(spec);
      imports.push({ spec, target });
      if (target === HOST_DOOR && ts.isImportDeclaration(node)) {
        const bindings = node.importClause?.namedBindings;
        if (bindings && ts.isNamespaceImport(bindings)) invokes.push("*");
        if (bindings && ts.isNamedImports(bindings)) {
          for (const el of bindings.elements) if ((el.propertyName ?? el.name).text === "invoke") invokes.push(el.name.text);
        }
      }
      if (target === HOST_DOOR && ts.isCallExpression(node)) invokes.push("*");
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return { rel, imports, invokes, calls };
}

const sources: Source[] = walk(SRC).map((abs) => {
  const rel = path.relative(SRC, abs).split(path.sep).join("/");
  return readSource(rel, fs.readFileSync(abs, "utf8"), (spec) => {
    const target = resolveImport(abs, spec);
    return target === null ? null : path.relative(SRC, target).split(path.sep).join("/");
  });
});

const isView = (rel: string) => rel.endsWith(".tsx");

describe("the folder rule itself", () => {
  // Small made-up paths, so that the rule is proven to refuse before it is trusted to pass.
  const ROWS: readonly (readonly [row: string, from: string, to: string, refused: boolean])[] = [
    ["same feature", "screens/news/NewsScreen.tsx", "screens/news/model.ts", false],
    ["into another feature's model", "screens/settings/ModelsPane.tsx", "screens/first-run/models.ts", true],
    ["into another feature's api file", "voice/wiring.ts", "screens/portfolio/api.ts", false],
    ["into another feature's api folder", "voice/wiring.ts", "screens/portfolio/api/holdings.ts", false],
    ["a file merely named like the door, deeper down", "voice/wiring.ts", "screens/research/kit/api.ts", true],
    ["feature into the shell frame", "screens/chat/ChatView.tsx", "shell/store.ts", false],
    ["shell into a feature's view", "shell/Shell.tsx", "screens/settings/AccountFooter.tsx", true],
    ["shell into a feature's api", "shell/start.ts", "screens/first-run/api.ts", false],
    ["a lazy screen entry into its screen", "screens/newsChunk.tsx", "screens/news/NewsScreen.tsx", false],
    ["shell into a feature's lazy entry", "shell/Shell.tsx", "voice/voiceChunk.tsx", false],
    ["feature into shared", "screens/market/model.ts", "shared/format.ts", false],
    ["shared into a feature", "shared/parts.tsx", "screens/first-run/answers.ts", true],
    ["shared into the shell's frame", "shared/kit/poll.ts", "shell/store.ts", false],
    ["shared into a feature's api", "shared/parts.tsx", "screens/settings/api.ts", true],
    ["host door into generated", "host/host.ts", "generated/commands.ts", false],
    ["an unknown folder", "widgets/Thing.tsx", "shared/schemas.ts", true],
  ];
  it.each(ROWS)("%s", (row, from, to, refused) => {
    expect(importFault(from, to) !== null, row).toBe(refused);
  });

  const INVOKE_ROWS: readonly (readonly [row: string, text: string, expected: string[]])[] = [
    ["named", `import { invoke } from "../host/host";`, ["invoke"]],
    ["renamed", `import { listen, invoke as call } from "../host/host";`, ["call"]],
    ["namespace", `import * as host from "../host/host";`, ["*"]],
    ["dynamic", `const m = await import("../host/host");`, ["*"]],
    ["other names only", `import { listen, NO_HOST } from "../host/host";`, []],
    ["invoke of another module", `import { invoke } from "../shell/other";`, []],
  ];
  it.each(INVOKE_ROWS)("finds the host's invoke: %s", (row, text, expected) => {
    const source = readSource("voice/Some.tsx", text, (spec) => (spec === "../host/host" ? HOST_DOOR : "shell/other.ts"));
    expect(source.invokes, row).toEqual(expected);
  });

  const CALL_ROWS: readonly (readonly [row: string, text: string, expected: readonly string[]])[] = [
    ...WRAPPERS.map(([name, home]): readonly [string, string, readonly string[]] => [`${name} named`, `import { ${name} } from "./${home}";\nvoid ${name}("x");`, [name]]),
    ["renamed wrapper", `import { callChecked as ask } from "./bridge";\nask(S, "state.get");`, ["callChecked"]],
    ["wrapper through a namespace", `import * as bridge from "./bridge";\nbridge.callOperation("x");`, ["callOperation"]],
    ["imported but only passed along, not called", `import { callChecked } from "./bridge";\nuse(callChecked);`, []],
    ["a same-named local function", `function callChecked() {}\ncallChecked();`, []],
    ["invalidation by hand", `client.invalidateQueries({ queryKey: ["a"] });`, ["invalidateQueries"]],
    ["invalidation of everything", `void useQueryClient().invalidateQueries();`, ["invalidateQueries"]],
    ["a hook call", `import { useRename } from "./api";\nuseRename().mutate(1);`, []],
  ];
  it.each(CALL_ROWS)("finds a view's host wrapper calls and invalidations: %s", (row, text, expected) => {
    const source = readSource("screens/chat/Some.tsx", text, () => null);
    expect(source.calls, row).toEqual(expected);
  });
});

describe("feature boundaries", () => {
  it("knows the owner of every source file", () => {
    expect(sources.filter((s) => ownerOf(s.rel) === null).map((s) => s.rel)).toEqual([]);
  });

  it("reads imports from the sources (the walk is not empty)", () => {
    expect(sources.length).toBeGreaterThan(100);
    expect(sources.find((s) => s.rel === "shell/bridge.ts")?.imports.map((i) => i.target)).toContain(HOST_DOOR);
  });

  it("shared code imports no feature", () => {
    const faults = sources
      .filter((s) => ownerOf(s.rel)?.kind === "shared")
      .flatMap((s) => s.imports.flatMap((i) => (i.target === null ? [] : [importFault(s.rel, i.target)])))
      .filter((f) => f !== null);
    expect(faults).toEqual([]);
  });

  it.each(FEATURES.map(([name]) => name))("%s imports other features only through their api doors", (name) => {
    const faults = sources
      .filter((s) => {
        const owner = ownerOf(s.rel);
        return owner?.kind === "feature" && owner.name === name;
      })
      .flatMap((s) => s.imports.flatMap((i) => (i.target === null ? [] : [importFault(s.rel, i.target)])))
      .filter((f) => f !== null);
    expect(faults, name).toEqual([]);
  });

  it.each(FEATURES.map(([name]) => name))("%s views leave host calls to the api modules", (name) => {
    const callers = sources
      .filter((s) => {
        const owner = ownerOf(s.rel);
        return owner?.kind === "feature" && owner.name === name && isView(s.rel) && s.invokes.length > 0;
      })
      .map((s) => s.rel);
    expect(callers, name).toEqual([]);
  });

  it.each(FEATURES.map(([name]) => name))("%s views call no host wrapper and mark no read stale by hand", (name) => {
    const callers = sources
      .filter((s) => {
        const owner = ownerOf(s.rel);
        return owner?.kind === "feature" && owner.name === name && isView(s.rel);
      })
      .flatMap((s) => s.calls.map((call) => `${s.rel}: ${call}`));
    expect(callers, name).toEqual([]);
  });

  it("shared views call no host wrapper and mark no read stale by hand", () => {
    const callers = sources
      .filter((s) => ownerOf(s.rel)?.kind === "shared" && isView(s.rel))
      .flatMap((s) => s.calls.map((call) => `${s.rel}: ${call}`));
    expect(callers).toEqual([]);
  });
});
