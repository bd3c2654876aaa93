// The assistant's answers as a small Markdown subset: CommonMark blocks plus
// tables and strike-through. Everything is built as React elements: raw HTML
// in the text shows as text, images are described and never fetched, and a
// link opens in the user's browser through the host only when its parsed
// address is a public https one.
import type { Element, ElementContent, Root, RootContent } from "hast";
import { type ReactNode, useEffect, useState } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { copyText } from "../../shell/clipboard";
import { openSafeLink, safeLink } from "../../shell/safeLink";
import { bidiPieces, hasDirectionControl } from "../bidi";
import { FitTable } from "../kit/FitTable";
import "./markdown.css";

export const COPY_CODE = "Copy this code block";
export const IMAGE_NOT_DISPLAYED = "Image not displayed";
export const tableLabel = (rows: number) => `Table, ${rows} rows`;

const LINK_RULES = { upgradeHttp: true, refuseLocal: true } as const;

/** The address a Markdown link may open, or null when it shows as text. */
export const markdownLink = (href: unknown): string | null => safeLink(href, LINK_RULES);

const ALLOWED = [
  "p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "ul", "ol", "li", "pre", "code", "hr",
  "table", "thead", "tbody", "tr", "th", "td", "strong", "em", "del", "a", "img", "br", "bdi",
];

function textOf(node: ElementContent | RootContent | Root): string {
  if (node.type === "text") return node.value;
  if ("children" in node) return (node.children as ElementContent[]).map(textOf).join("");
  return "";
}

const isList = (n: ElementContent | RootContent): boolean =>
  n.type === "element" && (n.tagName === "ul" || n.tagName === "ol");

/**
 * Lists nest two levels at most: the items of a deeper list move up into the
 * second-level list, right after the item that held them.
 */
function flattenLists() {
  const walk = (parent: Root | Element, depth: number) => {
    for (const child of parent.children) {
      if (child.type !== "element") continue;
      const listDepth = isList(child) ? depth + 1 : depth;
      if (listDepth === 2 && isList(child)) {
        const items: ElementContent[] = [];
        for (const item of child.children) {
          items.push(item);
          if (item.type === "element") items.push(...hoist(item));
        }
        child.children = items;
      }
      walk(child, listDepth);
    }
  };
  // Takes every list out of `item` (at any depth) and answers its items, in order.
  const hoist = (item: Element): ElementContent[] => {
    const out: ElementContent[] = [];
    const kept: ElementContent[] = [];
    for (const c of item.children) {
      if (c.type === "element" && isList(c)) {
        for (const inner of c.children) {
          if (inner.type !== "element") continue;
          out.push(inner, ...hoist(inner));
        }
      } else {
        kept.push(c);
        if (c.type === "element") out.push(...hoist(c));
      }
    }
    // The line breaks that stood before a lifted list go with it.
    while (kept.length > 0) {
      const last = kept[kept.length - 1] as ElementContent;
      if (last.type !== "text" || last.value.trim() !== "") break;
      kept.pop();
    }
    item.children = kept;
    return out;
  };
  return (tree: Root) => walk(tree, 0);
}

/**
 * Each run of text opened by a direction control (an override or isolate the
 * answer quotes from the user) goes into a <bdi>, so that one left open ends
 * there instead of turning the rest of its paragraph around.
 */
function isolateDirectionRuns() {
  const walk = (parent: Root | Element) => {
    const children: (ElementContent | RootContent)[] = [];
    for (const child of parent.children) {
      if (child.type === "element") walk(child);
      if (child.type !== "text" || !hasDirectionControl(child.value)) {
        children.push(child);
        continue;
      }
      for (const piece of bidiPieces(child.value)) {
        const text = { type: "text" as const, value: piece.text };
        children.push(piece.isolate ? { type: "element", tagName: "bdi", properties: {}, children: [text] } : text);
      }
    }
    parent.children = children as typeof parent.children;
  };
  return (tree: Root) => walk(tree);
}

/** Cells of digits, signs, currency symbols, separators and spaces, with at least one digit. */
export function numericTone(text: string): "up" | "down" | "flat" | null {
  const t = text.trim();
  if (!/\d/.test(t) || !/^[\d\s+\-−–.,%()₹$€£¥]+$/.test(t)) return null;
  if (/^[-−–(]/.test(t)) return "down";
  if (t.startsWith("+")) return "up";
  return "flat";
}

function CodeBlock({ language, code, children }: { language: string | null; code: string; children: ReactNode }) {
  const [state, setState] = useState<"idle" | "copied" | string>("idle");
  useEffect(() => {
    if (state !== "copied") return;
    const timer = setTimeout(() => setState("idle"), 2000);
    return () => clearTimeout(timer);
  }, [state]);
  return (
    <div className="md-code">
      <div className="md-code__bar">
        {language && (
          <span className="md-code__lang">
            <bdi>{language}</bdi>
          </span>
        )}
        <button
          type="button"
          aria-label={COPY_CODE}
          onClick={() => void copyText(code).then(() => setState("copied"), (r: unknown) => setState(String(r)))}
        >
          {state === "copied" ? "Copied" : "Copy"}
        </button>
        {state !== "idle" && state !== "copied" && (
          <span className="error" role="alert">
            {state}
          </span>
        )}
      </div>
      <pre>{children}</pre>
    </div>
  );
}

const components: Components = {
  h5: ({ children }) => <h4>{children}</h4>,
  h6: ({ children }) => <h4>{children}</h4>,
  a: ({ href, children }) => {
    const link = markdownLink(href);
    if (link === null) return <span className="md-link-text">{children}</span>;
    return (
      <a
        href={link}
        onClick={(e) => {
          e.preventDefault();
          openSafeLink(link, LINK_RULES);
        }}
        onAuxClick={(e) => e.preventDefault()}
      >
        {children}
      </a>
    );
  },
  img: ({ alt, src }) => (
    <span className="md-image">
      {alt && alt.trim() !== "" ? <bdi>{alt}</bdi> : IMAGE_NOT_DISPLAYED}
      {` (image source: ${typeof src === "string" ? src : ""})`}
    </span>
  ),
  pre: ({ node, children }) => {
    const code = node?.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
    const classes = code?.properties?.className;
    const language =
      (Array.isArray(classes) ? classes : [])
        .map(String)
        .find((c) => c.startsWith("language-"))
        ?.slice("language-".length)
        .split(/\s/)[0] ?? null;
    return (
      <CodeBlock language={language} code={code ? textOf(code).replace(/\n$/, "") : ""}>
        {children}
      </CodeBlock>
    );
  },
  table: ({ node, children }) => {
    const body = node?.children.find((c): c is Element => c.type === "element" && c.tagName === "tbody");
    const rows = body ? body.children.filter((c) => c.type === "element" && c.tagName === "tr").length : 0;
    return (
      <FitTable frameClassName="md-table" aria-label={tableLabel(rows)}>
        {children}
      </FitTable>
    );
  },
  td: ({ node, children, style }) => {
    const tone = node ? numericTone(textOf(node)) : null;
    return (
      <td className={tone ? `md-num md-num--${tone}` : undefined} style={style}>
        {children}
      </td>
    );
  },
};

/** An assistant's text rendered from the Markdown subset. */
export function Markdown({ text }: { text: string }) {
  return (
    <div className="md">
      <ReactMarkdown
        remarkPlugins={[remarkGfm]}
        rehypePlugins={[flattenLists, isolateDirectionRuns]}
        allowedElements={ALLOWED}
        unwrapDisallowed
        components={components}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}
