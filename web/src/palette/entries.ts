// The command palette's entries and its matching: every place and action in
// groups, the in-order character match and its score, and the "Ask Tarn"
// entry for a typed question.
import { shortcut } from "../shell/platform";

/** A line with a name the page did not write (a holding's, a dossier's, the typed question) in it, to be shown isolated. */
export type Quoting = readonly [before: string, name: string, after: string];

export interface PaletteEntry {
  id: string;
  group: string;
  title: string;
  subtitle: string;
  /** Where the title or subtitle holds such a name: the line cut around it. */
  titleQuotes?: Quoting;
  subtitleQuotes?: Quoting;
  shortcut?: string;
  run(): void;
}

/** A line and its cut around `name`. */
const quoting = (before: string, name: string, after: string): [string, Quoting] => [before + name + after, [before, name, after]];

export const GROUPS = ["Go to", "Workspace", "Actions", "Holdings", "Research", "Ask Tarn"] as const;

export const PALETTE_TITLE = "Command palette";
export const PALETTE_PLACEHOLDER = "Jump to or run a command…";
export const NO_MATCH_TITLE = "No matching command";
export const NO_MATCH_HINT = "Try a symbol, a surface name, or “zoom”.";
export const ASK_SUBTITLE = "Opens in Chat · press Return there to send";
export const countText = (n: number) => (n === 1 ? "1 command" : `${n} commands`);

/** What the entries do; the shell's store and read cache stand behind it. */
export interface PaletteActions {
  go(surface: "research" | "chat" | "portfolio" | "market" | "news" | "settings"): void;
  plugins(): void;
  newChat(): void;
  switchChat(): void;
  refresh(): void;
  zoomIn(): void;
  zoomOut(): void;
  resetZoom(): void;
  openHolding(rowKey: string, symbol: string): void;
  openDossier(subject: string): void;
  ask(query: string): void;
}

export interface PaletteHolding {
  key: string;
  symbol: string;
  name?: string | null;
  exchange?: string | null;
}

/** Every entry, in group order; `subjects` are the dossiers' subjects. */
export function paletteEntries(a: PaletteActions, holdings: readonly PaletteHolding[], subjects: readonly string[]): PaletteEntry[] {
  const goTo: [string, Parameters<PaletteActions["go"]>[0], string][] = [
    ["Research", "research", "Workspace · dossiers, IPOs and the audit"],
    ["Chat", "chat", "Workspace · ask Tarn"],
    ["Portfolio", "portfolio", "Workspace · the book and ledger"],
    ["Market", "market", "Workspace · why the market moved, after the close"],
    ["News", "news", "Market wire · India, macro and world risk"],
    ["Settings", "settings", "Account, models, connections, plugins"],
  ];
  const entries: PaletteEntry[] = goTo.map(([title, surface, subtitle], i) => ({
    id: `go:${surface}`,
    group: "Go to",
    title,
    subtitle,
    shortcut: shortcut(String(i + 1)),
    run: () => a.go(surface),
  }));
  entries.push(
    { id: "go:plugins", group: "Go to", title: "Plugins", subtitle: "Settings · financial data sources", run: a.plugins },
    { id: "chat:new", group: "Workspace", title: "New chat", subtitle: "A blank session · facts and dossiers stay", shortcut: shortcut("N"), run: a.newChat },
    { id: "chat:switch", group: "Workspace", title: "Switch chat…", subtitle: "Search and open a previous chat", run: a.switchChat },
    { id: "refresh", group: "Actions", title: "Refresh now", subtitle: "Update the current workspace", shortcut: shortcut("R"), run: a.refresh },
    { id: "zoom:in", group: "Actions", title: "Zoom In", subtitle: "", shortcut: shortcut("+"), run: a.zoomIn },
    { id: "zoom:out", group: "Actions", title: "Zoom Out", subtitle: "", shortcut: shortcut("−"), run: a.zoomOut },
    { id: "zoom:reset", group: "Actions", title: "Actual Size", subtitle: "Reset interface zoom to 100%", shortcut: shortcut("0"), run: a.resetZoom },
  );
  for (const h of holdings) {
    const [title, titleQuotes] = quoting("", h.symbol, "");
    const [subtitle, subtitleQuotes] = quoting("Holding · ", (h.name ?? "").trim() || (h.exchange ?? ""), "");
    entries.push({
      id: `holding:${h.key}`,
      group: "Holdings",
      title,
      subtitle,
      titleQuotes,
      subtitleQuotes,
      run: () => a.openHolding(h.key, h.symbol),
    });
  }
  const dossiers = [...new Set([...subjects, ...holdings.map((h) => h.symbol)].filter((s) => s.trim() !== ""))].sort();
  for (const subject of dossiers) {
    const [title, titleQuotes] = quoting("Open ", subject, " dossier");
    entries.push({
      id: `dossier:${subject}`,
      group: "Research",
      title,
      titleQuotes,
      subtitle: "Research · evidence and conclusion",
      run: () => a.openDossier(subject),
    });
  }
  return entries;
}

/**
 * The score of `text` for `query` (both lower-case): null when the query's
 * characters do not all occur in order; else the characters skipped between
 * the first and the last matched one plus the query's characters left
 * unmatched (lower is better). Matching is leftmost.
 */
export function matchScore(query: string, text: string): number | null {
  let first = -1;
  let at = 0;
  let matched = 0;
  let skipped = 0;
  for (const ch of query) {
    const found = text.indexOf(ch, at);
    if (found < 0) return null;
    if (first < 0) first = found;
    else skipped += found - at;
    at = found + 1;
    matched += 1;
  }
  return skipped + (query.length - matched);
}

/**
 * The entries shown for `rawQuery`: all of them for an empty query; else the
 * matching ones ordered by their group's place, then by score, and "Ask Tarn:
 * {query}" last.
 */
export function filterEntries(entries: readonly PaletteEntry[], rawQuery: string, ask: (query: string) => void): PaletteEntry[] {
  const query = rawQuery.trim().toLowerCase();
  if (query === "") return [...entries];
  const groupAt = new Map<string, number>();
  entries.forEach((e, i) => {
    if (!groupAt.has(e.group)) groupAt.set(e.group, i);
  });
  const scored = entries
    .map((entry, index) => ({ entry, index, score: matchScore(query, `${entry.title} ${entry.subtitle}`.toLowerCase()) }))
    .filter((s): s is { entry: PaletteEntry; index: number; score: number } => s.score !== null)
    .sort((a, b) => (groupAt.get(a.entry.group) ?? 0) - (groupAt.get(b.entry.group) ?? 0) || a.score - b.score || a.index - b.index)
    .map((s) => s.entry);
  const question = rawQuery.trim();
  const [title, titleQuotes] = quoting("Ask Tarn: ", question, "");
  scored.push({ id: "ask", group: "Ask Tarn", title, titleQuotes, subtitle: ASK_SUBTITLE, run: () => ask(question) });
  return scored;
}
