// Every module brings the styles it draws with. A screen's chunk carries the
// stylesheets its modules import, and nothing else; a class styled only in a
// sheet that some other screen imports stays unstyled until that screen has
// been opened once. The rule, read from the sources:
// - a shared module (under shared/) reaches, through its own static imports, a
//   stylesheet that styles each class it names: it has no screen to lean on;
// - a feature's module may lean on its feature: it is enough that one module
//   of the same feature reaches such a stylesheet (the screen importing its
//   own sheet for all its views);
// - classes of the page-wide sheets (styles/, imported by the entry) need no
//   import.
import fs from "node:fs";
import path from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = path.resolve(__dirname, "../../src");

const isSheet = (rel: string) => rel.endsWith(".css");
const isModule = (rel: string) => /\.tsx?$/.test(rel) && !rel.endsWith(".d.ts");
const isPageWide = (rel: string) => rel.startsWith("styles/");

/** The feature a module belongs to, or null for shared code, which has none to lean on. */
function featureOf(rel: string): string | null {
  if (rel.startsWith("shared/")) return null;
  const parts = rel.split("/");
  return parts[0] === "screens" && parts.length > 2 ? `screens/${parts[1]}` : parts[0]!;
}

/** The classes a stylesheet's selectors name. */
function sheetClasses(text: string): Set<string> {
  const preludes = [...text.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{/g)].map((m) => m[1]!);
  return new Set(preludes.flatMap((p) => [...p.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)].map((m) => m[1]!)));
}

interface ModuleFacts {
  imports: string[];
  /** Every word of a className's literal text, template parts included. */
  classWords: Set<string>;
}

function readModule(rel: string, text: string, exists: (rel: string) => boolean): ModuleFacts {
  const file = ts.createSourceFile(rel, text, ts.ScriptTarget.Latest, true, rel.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const imports: string[] = [];
  const words: string[] = [];
  const literalText = (node: ts.Node) => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) words.push(node.text);
    if (ts.isTemplateExpression(node)) words.push(node.head.text, ...node.templateSpans.map((s) => s.literal.text));
    ts.forEachChild(node, literalText);
  };
  const visit = (node: ts.Node) => {
    // Static imports only: a lazy import() puts its styles in another chunk.
    if ((ts.isImportDeclaration(node) && !node.importClause?.isTypeOnly) || (ts.isExportDeclaration(node) && !node.isTypeOnly)) {
      const spec = node.moduleSpecifier;
      if (spec && ts.isStringLiteral(spec) && spec.text.startsWith(".")) {
        const base = path.posix.join(path.posix.dirname(rel), spec.text);
        const target = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find(exists);
        if (target) imports.push(target);
      }
    }
    if (ts.isJsxAttribute(node) && node.name.getText(file) === "className" && node.initializer) literalText(node.initializer);
    ts.forEachChild(node, visit);
  };
  visit(file);
  return { imports, classWords: new Set(words.flatMap((w) => w.split(/\s+/)).filter(Boolean)) };
}

/** Why modules would draw unstyled until another screen has loaded, one line per module and class; empty when none would. */
export function styleFaults(files: ReadonlyMap<string, string>): string[] {
  const names = [...files.keys()];
  const exists = (rel: string) => files.has(rel);
  const pageWide = new Set(names.filter((n) => isSheet(n) && isPageWide(n)).flatMap((n) => [...sheetClasses(files.get(n)!)]));
  const sheetsOf = new Map<string, string[]>();
  for (const sheet of names.filter((n) => isSheet(n) && !isPageWide(n))) {
    for (const c of sheetClasses(files.get(sheet)!)) if (!pageWide.has(c)) sheetsOf.set(c, [...(sheetsOf.get(c) ?? []), sheet]);
  }
  const modules = new Map(names.filter(isModule).map((n) => [n, readModule(n, files.get(n)!, exists)]));
  const reachCache = new Map<string, Set<string>>();
  const reach = (rel: string): Set<string> => {
    let seen = reachCache.get(rel);
    if (seen) return seen;
    seen = new Set();
    const stack = [rel];
    while (stack.length) {
      const at = stack.pop()!;
      if (seen.has(at)) continue;
      seen.add(at);
      stack.push(...(modules.get(at)?.imports ?? []));
    }
    reachCache.set(rel, seen);
    return seen;
  };
  const featureReach = new Map<string, Set<string>>();
  for (const rel of modules.keys()) {
    const feature = featureOf(rel);
    if (feature === null) continue;
    const all = featureReach.get(feature) ?? new Set<string>();
    for (const r of reach(rel)) all.add(r);
    featureReach.set(feature, all);
  }
  const faults: string[] = [];
  for (const [rel, facts] of modules) {
    const feature = featureOf(rel);
    const reached = feature === null ? reach(rel) : featureReach.get(feature)!;
    for (const c of [...facts.classWords].sort()) {
      const sheets = sheetsOf.get(c);
      if (!sheets || sheets.some((s) => reached.has(s))) continue;
      faults.push(`${rel} draws .${c}, styled only in ${sheets.join(", ")}, which ${feature === null ? "it" : `the ${feature} feature`} never imports`);
    }
  }
  return faults;
}

describe("the styles rule itself", () => {
  const PARTS_CSS = ".dialog-scrim { position: fixed; }\n.dialog { width: 32rem; }\n.dialog--wide { width: 48rem; }\n";
  const DIALOG = 'export const Dialog = ({ wide }: { wide?: boolean }) => <div className="dialog-scrim"><div className={`dialog${wide ? " dialog--wide" : ""}`} /></div>;\n';
  const ROWS: readonly (readonly [row: string, files: Record<string, string>, faults: readonly string[]])[] = [
    [
      "a shared part leaving its sheet to the screens that use it",
      {
        "shared/parts.tsx": DIALOG,
        "shared/parts.css": PARTS_CSS,
        "screens/chat/ChatList.tsx": 'import { Dialog } from "../../shared/parts";\n',
        "screens/settings/Settings.tsx": 'import "../../shared/parts.css";\nimport { Dialog } from "../../shared/parts";\n',
      },
      [
        "shared/parts.tsx draws .dialog, styled only in shared/parts.css, which it never imports",
        "shared/parts.tsx draws .dialog--wide, styled only in shared/parts.css, which it never imports",
        "shared/parts.tsx draws .dialog-scrim, styled only in shared/parts.css, which it never imports",
      ],
    ],
    ["a shared part importing its own sheet", { "shared/parts.tsx": `import "./parts.css";\n${DIALOG}`, "shared/parts.css": PARTS_CSS }, []],
    [
      "a screen naming a part's classes, reaching its sheet through the part",
      {
        "shared/parts.tsx": `import "./parts.css";\n${DIALOG}`,
        "shared/parts.css": PARTS_CSS,
        "screens/news/News.tsx": 'import { Dialog } from "../../shared/parts";\nexport const N = () => <p className="dialog" />;\n',
      },
      [],
    ],
    [
      "a screen naming a part's classes without the part or its sheet",
      { "shared/parts.css": ".switch { width: 2rem; }\n", "screens/news/News.tsx": 'export const N = () => <button className="switch" />;\n' },
      ["screens/news/News.tsx draws .switch, styled only in shared/parts.css, which the screens/news feature never imports"],
    ],
    [
      "a screen's view leaning on the sheet its screen imports",
      {
        "screens/chat/chat.css": ".chat-row { display: flex; }\n",
        "screens/chat/ChatView.tsx": 'import "./chat.css";\nimport { Row } from "./view/Row";\n',
        "screens/chat/view/Row.tsx": 'export const Row = () => <div className="chat-row" />;\n',
      },
      [],
    ],
    [
      "a shared part drawing with classes only one screen's sheet styles",
      {
        "screens/chat/chat.css": "/* answers */\n.md-table, .md-code pre { overflow: auto; }\n",
        "screens/chat/ChatView.tsx": 'import "./chat.css";\nimport { Markdown } from "../../shared/markdown/Markdown";\n',
        "shared/markdown/Markdown.tsx": 'export const Markdown = () => <div className="md-table"><div className={"md-code"} /></div>;\n',
      },
      [
        "shared/markdown/Markdown.tsx draws .md-code, styled only in screens/chat/chat.css, which it never imports",
        "shared/markdown/Markdown.tsx draws .md-table, styled only in screens/chat/chat.css, which it never imports",
      ],
    ],
    [
      "a page-wide class another sheet refines, and a lazy import that brings nothing",
      {
        "styles/app.css": ".muted { color: gray; }\n",
        "screens/settings/settings.css": ".pane .muted { margin: 0; }\n",
        "shared/Note.tsx": 'const Lazy = () => import("../screens/settings/Pane");\nexport const Note = () => <p className="muted" />;\n',
        "shared/Pane.tsx": 'export const Pane = () => <p className="pane" />;\nconst later = () => import("../screens/settings/Settings");\n',
        "screens/settings/Settings.tsx": 'import "./settings.css";\n',
      },
      ["shared/Pane.tsx draws .pane, styled only in screens/settings/settings.css, which it never imports"],
    ],
  ];
  it.each(ROWS)("%s", (row, files, faults) => {
    expect(styleFaults(new Map(Object.entries(files))), row).toEqual(faults);
  });
});

function walk(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? walk(full) : [full];
  });
}

describe("the interface's sources", () => {
  it("draw every class with a stylesheet they import", () => {
    const files = new Map(
      walk(SRC)
        .map((abs) => path.relative(SRC, abs).split(path.sep).join("/"))
        .filter((rel) => isSheet(rel) || isModule(rel))
        .map((rel) => [rel, fs.readFileSync(path.join(SRC, rel), "utf8")] as const),
    );
    expect(styleFaults(files)).toEqual([]);
  });
});
