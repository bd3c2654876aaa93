// The command palette: a search field over every place and action, the
// matches in groups, the highlighted one run by Return. Running an entry
// closes the palette first, so the entry's own focus moves are not undone.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { type KeyboardEvent, useEffect, useMemo, useReducer, useRef } from "react";
import { rowKey } from "../screens/portfolio/api/holdings";
import { PORTFOLIO_KEYS, readOverview } from "../screens/portfolio/api/reads";
import { RESEARCH_KEYS, readList } from "../screens/research/api/reads";
import { refreshAllReads } from "../shell/api";
import { ui, useUi } from "../shell/store";
import { WindowedList } from "../shared/kit/WindowedList";
import { useLayer } from "../shared/layers";
import {
  NO_MATCH_HINT,
  NO_MATCH_TITLE,
  PALETTE_PLACEHOLDER,
  PALETTE_TITLE,
  type PaletteActions,
  type PaletteEntry,
  type PaletteHolding,
  type Quoting,
  countText,
  filterEntries,
  paletteEntries,
} from "./entries";
import { CURSOR_START, highlighted, moveCursor } from "./cursor";
import "./palette.css";

const ROW_HEIGHT = 44;

/** A line of the palette, the name in it held in an isolate of its own. */
const quoted = (line: string, quotes: Quoting | undefined) =>
  quotes ? (
    <>
      {quotes[0]}
      <bdi>{quotes[1]}</bdi>
      {quotes[2]}
    </>
  ) : (
    line
  );

/**
 * Equity holdings of the book and the dossiers' subjects, read while the core
 * is connected, from the entries the portfolio tab and the research list keep
 * (so opening the palette joins their reads instead of adding its own).
 */
function usePaletteData(): { holdings: PaletteHolding[]; subjects: string[] } {
  const connected = useUi((s) => s.conn === "connected");
  const holdings = useQuery({
    queryKey: PORTFOLIO_KEYS.overview,
    queryFn: readOverview,
    enabled: connected,
    staleTime: 30_000,
  });
  const dossiers = useQuery({
    queryKey: RESEARCH_KEYS.list,
    queryFn: ({ signal }) => readList(signal),
    enabled: connected,
    staleTime: 30_000,
  });
  return useMemo(
    () => ({
      holdings: (holdings.data?.holdings ?? [])
        .filter((h) => h.asset_class === "equity")
        .map((h) => ({ key: rowKey(h), symbol: h.symbol, name: h.name ?? null, exchange: h.exchange ?? null })),
      subjects: (dossiers.data?.dossiers ?? []).map((d) => (d.subject ?? "").trim()).filter((s) => s !== ""),
    }),
    [holdings.data, dossiers.data],
  );
}

function useActions(): PaletteActions {
  const queryClient = useQueryClient();
  return useMemo(
    () => ({
      go: (surface) => ui().show(surface),
      plugins: () => {
        ui().setSettingsPane("plugins");
        ui().select("settings");
      },
      newChat: () => {
        ui().newChat();
        ui().focusComposer();
      },
      switchChat: () => {
        ui().select("chat");
        ui().setShowChatSwitcher(true);
      },
      refresh: () => {
        if (ui().conn !== "connected") return;
        if (ui().selection === "news") ui().requestNewsUpdate();
        else refreshAllReads(queryClient);
      },
      zoomIn: () => ui().zoomIn(),
      zoomOut: () => ui().zoomOut(),
      resetZoom: () => ui().resetZoom(),
      openHolding: (key, symbol) => {
        ui().setWorkspace("portfolio:query", "");
        ui().setWorkspace("portfolio:tab", "equities");
        ui().setWorkspace("portfolio:selected", key);
        ui().setFocusSymbol(symbol);
        ui().select("portfolio");
      },
      openDossier: (subject) => ui().openResearchInRail(subject),
      ask: (query) => {
        ui().setChatDraft(query);
        ui().focusComposer();
      },
    }),
    [queryClient],
  );
}

// `closing`: the palette is closed and only kept on screen for its closing
// animation; it takes no input and has already handed the focus back.
export function Palette({ closing = false }: { closing?: boolean }) {
  const actions = useActions();
  const { holdings, subjects } = usePaletteData();
  const [cursor, move] = useReducer(moveCursor, CURSOR_START);
  const { query } = cursor;
  const field = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const entries = useMemo(() => paletteEntries(actions, holdings, subjects), [actions, holdings, subjects]);
  const shown = useMemo(() => filterEntries(entries, query, actions.ask), [entries, query, actions]);
  const at = highlighted(cursor, shown.length);

  // Focus moves into the field on opening and goes back where it was on
  // closing, unless the entry that was run has put it somewhere else.
  const giveBack = useRef<(() => void) | null>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    field.current?.focus();
    giveBack.current = () => {
      giveBack.current = null;
      if (document.activeElement === document.body || box.current?.contains(document.activeElement)) before?.focus?.();
    };
    return () => giveBack.current?.();
  }, []);
  useEffect(() => {
    if (closing) giveBack.current?.();
  }, [closing]);

  // Keeps the highlighted row inside the list's view.
  useEffect(() => {
    const list = box.current?.querySelector<HTMLElement>(".windowed");
    if (!list) return;
    const top = at * ROW_HEIGHT;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + ROW_HEIGHT > list.scrollTop + list.clientHeight) list.scrollTop = top + ROW_HEIGHT - list.clientHeight;
  }, [at]);

  const close = () => ui().setShowPalette(false);
  useLayer(close, !closing, box);
  const run = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    close();
    entry.run();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      move({ type: "moved", by: e.key === "ArrowDown" ? 1 : -1, count: shown.length });
    } else if (e.key === "Enter" && e.target === field.current) {
      e.preventDefault();
      run(shown[at]);
    }
  };
  return (
    <div
      className={closing ? "palette-scrim palette-scrim--closing" : "palette-scrim"}
      inert={closing}
      aria-hidden={closing || undefined}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div ref={box} className="palette" role="dialog" aria-modal="true" aria-label={PALETTE_TITLE} onKeyDown={onKeyDown}>
        <input
          ref={field}
          className="palette__field"
          type="text"
          placeholder={PALETTE_PLACEHOLDER}
          aria-label={PALETTE_PLACEHOLDER}
          value={query}
          onChange={(e) => move({ type: "typed", query: e.target.value })}
        />
        {shown.length === 0 ? (
          <div className="palette__empty">
            <strong>{NO_MATCH_TITLE}</strong>
            <p className="muted">{NO_MATCH_HINT}</p>
          </div>
        ) : (
          <WindowedList
            items={shown}
            keyOf={(e) => e.id}
            estimate={ROW_HEIGHT}
            label={PALETTE_TITLE}
            className="palette__list"
            renderItem={(entry, i) => (
              <button
                type="button"
                className={`palette__entry${i === at ? " palette__entry--on" : ""}`}
                aria-current={i === at ? "true" : undefined}
                tabIndex={-1}
                onMouseEnter={() => move({ type: "pointed", index: i })}
                onClick={() => run(entry)}
              >
                <span className="palette__group muted">{entry.group}</span>
                <span className="palette__title">{quoted(entry.title, entry.titleQuotes)}</span>
                {entry.subtitle && <span className="palette__subtitle muted">{quoted(entry.subtitle, entry.subtitleQuotes)}</span>}
                {entry.shortcut && <kbd className="palette__shortcut">{entry.shortcut}</kbd>}
              </button>
            )}
          />
        )}
        <p className="palette__foot muted">{countText(shown.length)}</p>
      </div>
    </div>
  );
}
