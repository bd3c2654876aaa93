// The working shell: launch banner, toolbars, error line, the desk tabs, news
// and settings, the hidden core state and the live region.
import { type RefObject, Suspense, lazy, useEffect, useLayoutEffect, useRef, useState } from "react";
import { restartCore } from "./api";
import { useMarketLocked } from "../screens/market/api/lock";
import { startMarketWatcher } from "../screens/market/api/watcher";
import { AccountFooter } from "./AccountFooter";
import { StatusChip } from "../status/StatusChip";
import { SurfaceShown } from "../shared/layers";
import { LIVE_REGION_ID } from "./announcer";
import { shortcut, THIS_MACHINE } from "./platform";
import { restartEngine } from "./reactions";
import { queryClient, shellDeps } from "./runtime";
import { useLingering } from "./lingering";
import { useScrollMemory } from "./scrollMemory";
import { DESK_TABS, type DeskTab, isDeskTab, useUi } from "./store";

const NewsScreen = lazy(() => import("../screens/newsChunk").then((m) => ({ default: m.NewsScreen })));
const SettingsSurface = lazy(() => import("../screens/settingsChunk").then((m) => ({ default: m.Settings })));
const ResearchDesk = lazy(() => import("../screens/researchChunk").then((m) => ({ default: m.ResearchDesk })));
const PortfolioDesk = lazy(() => import("../screens/portfolioChunk").then((m) => ({ default: m.PortfolioDesk })));
const ChatDesk = lazy(() => import("../screens/chatChunk").then((m) => ({ default: m.ChatDesk })));
const ChatSideList = lazy(() => import("../screens/chatChunk").then((m) => ({ default: m.ChatSideList })));
const Palette = lazy(() => import("../palette/paletteChunk").then((m) => ({ default: m.Palette })));
const MarketScreen = lazy(() => import("../screens/marketChunk").then((m) => ({ default: m.MarketScreen })));
const VoiceOverlay = lazy(() => import("../voice/voiceChunk").then((m) => ({ default: m.VoiceOverlay })));

const TAB_NAMES: Record<DeskTab, string> = { research: "Research", chat: "Chat", portfolio: "Portfolio", market: "Market" };
const SIDE_COLUMNS: Partial<Record<DeskTab, string>> = {
  research: "dossier list",
  chat: "chat list",
  portfolio: "holding pane",
};
const SCREEN_TITLE = DESK_TABS.map((t, i) => `${TAB_NAMES[t]} ${shortcut(String(i + 1))}`).join(" · ");

function useNarrow(): boolean {
  const zoom = useUi((s) => s.zoom);
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, []);
  return width / zoom < 760;
}

function VoiceButton() {
  const voiceOpen = useUi((s) => s.voiceOpen);
  const conn = useUi((s) => s.conn);
  return (
    <button
      type="button"
      className="toolbar__voice"
      disabled={conn !== "connected" && !voiceOpen}
      data-tip={
        conn === "connected" || voiceOpen
          ? `Voice mode (${shortcut("Shift", "V")}) — audio stays on ${THIS_MACHINE} unless Tarn Live is on`
          : "Voice mode needs a connected core"
      }
      onClick={() => useUi.getState().setVoiceOpen(!voiceOpen)}
    >
      {voiceOpen ? "Put Tarn to sleep" : "Wake Tarn"}
    </button>
  );
}

function DeskToolbar({ tab }: { tab: DeskTab }) {
  const hidden = useUi((s) => s.hiddenSideColumns.includes(tab));
  const marketNew = useUi((s) => s.marketNew);
  const marketLocked = useMarketLocked(queryClient);
  const narrow = useNarrow();
  const side = SIDE_COLUMNS[tab];
  const sideLabel = side ? `${hidden ? "Show" : "Hide"} the ${side}` : null;
  const s = useUi.getState;
  return (
    <nav className="toolbar" aria-label="Workspace">
      <div className="toolbar__lead">
        {sideLabel && (
          <button type="button" data-tip={`${sideLabel} (${shortcut("Alt", "S")})`} onClick={() => s().toggleSideColumn(tab)}>
            {sideLabel}
          </button>
        )}
      </div>
      <div className="segmented" role="group" aria-label="Screen" data-tip={SCREEN_TITLE}>
        {DESK_TABS.map((t) => (
          <button key={t} type="button" aria-pressed={t === tab} onClick={() => s().select(t)}>
            {TAB_NAMES[t]}
            {t === "market" && marketLocked && (
              <span className="toolbar__lock" role="img" aria-label="locked">
                🔒
              </span>
            )}
            {t === "market" && marketNew && <span className="badge">NEW</span>}
          </button>
        ))}
      </div>
      <div className="toolbar__trail">
        <button
          type="button"
          data-tip={`Market wire (${shortcut("5")})`}
          aria-label={narrow ? "News" : undefined}
          onClick={() => s().select("news")}
        >
          {narrow ? "▤" : "News"}
        </button>
        <VoiceButton />
        <StatusChip />
      </div>
    </nav>
  );
}

function BackToolbar() {
  return (
    <nav className="toolbar" aria-label="Workspace">
      <div className="toolbar__lead">
        <button type="button" data-tip="Back to the workspace (Esc)" onClick={() => useUi.getState().returnToWorkspace()}>
          Back
        </button>
      </div>
      <div className="toolbar__trail">
        <VoiceButton />
        <StatusChip />
      </div>
    </nav>
  );
}

function LaunchBanner() {
  const launchError = useUi((s) => s.launchError);
  const conn = useUi((s) => s.conn);
  if (!launchError) return null;
  return (
    <div className="banner" role="alert">
      <span>{launchError}</span>
      <button
        type="button"
        disabled={conn === "connecting"}
        onClick={() => void restartEngine(shellDeps, restartCore)}
      >
        Restart core
      </button>
    </div>
  );
}

// The error line slides in and out in this time.
const ERROR_LINE_MS = 180;

function ErrorLine() {
  const lastError = useUi((s) => s.lastError);
  const drawn = useLingering(!!lastError, ERROR_LINE_MS);
  // While it slides out the line keeps the text it had.
  const [text, setText] = useState(lastError);
  if (lastError && lastError !== text) setText(lastError);
  if (!drawn || !text) return null;
  const leaving = !lastError;
  return (
    <div className={leaving ? "error-line error-line--leaving" : "error-line"} role={leaving ? undefined : "alert"} inert={leaving}>
      <span aria-hidden="true">⚠</span>
      <strong>Something failed</strong>
      <span className="error-line__text">{text}</span>
      <button type="button" onClick={() => useUi.getState().setError(null)}>
        Dismiss
      </button>
    </div>
  );
}

function DeskSection({ tab, shown }: { tab: DeskTab; shown: boolean }) {
  const scroller = useScrollMemory<HTMLElement>(`desk-${tab}`, shown);
  const sideHidden = useUi((s) => s.hiddenSideColumns.includes(tab));
  // The research desk loads when it is first shown and then stays mounted, so its run goes on.
  const [seen, setSeen] = useState(shown);
  useEffect(() => {
    if (shown) setSeen(true);
  }, [shown]);
  return (
    <section
      ref={scroller}
      className="surface"
      data-surface={tab}
      aria-label={TAB_NAMES[tab]}
      hidden={!shown}
      inert={!shown}
      aria-hidden={!shown}
    >
      <SurfaceShown.Provider value={shown}>
        {tab === "research" && seen && (
          <Suspense fallback={<p className="holder muted">Loading research…</p>}>
            <ResearchDesk shown={shown} />
          </Suspense>
        )}
        {tab === "portfolio" && seen && (
          <Suspense fallback={<p className="holder muted">Loading portfolio…</p>}>
            <PortfolioDesk shown={shown} />
          </Suspense>
        )}
        {tab === "market" && seen && (
          <Suspense fallback={<p className="holder muted">Loading the market report…</p>}>
            <MarketScreen shown={shown} />
          </Suspense>
        )}
        {tab === "chat" && !sideHidden && (
          <aside className="side-column" aria-label="chat list">
            {seen && (
              <Suspense fallback={null}>
                <ChatSideList />
              </Suspense>
            )}
            <AccountFooter />
          </aside>
        )}
        {tab === "chat" && seen && (
          <Suspense fallback={<p className="holder muted">Loading chat…</p>}>
            <ChatDesk shown={shown} />
          </Suspense>
        )}
      </SurfaceShown.Provider>
    </section>
  );
}

function Desk({ selection }: { selection: string }) {
  return (
    <div className="desk">
      {DESK_TABS.map((t) => (
        <DeskSection key={t} tab={t} shown={t === selection} />
      ))}
    </div>
  );
}

function NewsColumn({ shown }: { shown: boolean }) {
  const scroller = useScrollMemory<HTMLDivElement>("news", shown);
  return (
    <div ref={scroller} className="news-column" hidden={!shown}>
      <SurfaceShown.Provider value={shown}>
        <NewsScreen shown={shown} />
      </SurfaceShown.Provider>
    </div>
  );
}

// The top of the page (the desk, news or settings) in the window: while voice
// is open its column reaches from there to the window's foot, its card taking
// the height the orb leaves, so no room beside the page stays empty. Set as
// `--voice-top` on the root (16px below the page's top); read again when the
// toolbar, a banner or an error line above the page comes, goes or changes
// size.
const PAGE_AREAS = ".desk, .news-column, .settings";
const VOICE_GAP = 16;

function useVoiceColumnTop(shell: RefObject<HTMLDivElement | null>, open: boolean) {
  useLayoutEffect(() => {
    const frame = shell.current;
    if (!open || !frame || typeof ResizeObserver === "undefined") return;
    const root = document.documentElement;
    const place = () => {
      const page = [...frame.children].find((el) => el.matches(PAGE_AREAS) && el.getClientRects().length > 0);
      if (page) root.style.setProperty("--voice-top", `${Math.round(page.getBoundingClientRect().top) + VOICE_GAP}px`);
    };
    const sizes = new ResizeObserver(place);
    const watch = () => {
      sizes.disconnect();
      for (const el of frame.children) sizes.observe(el);
      place();
    };
    const children = new MutationObserver(watch);
    children.observe(frame, { childList: true });
    watch();
    return () => {
      sizes.disconnect();
      children.disconnect();
      root.style.removeProperty("--voice-top");
    };
  }, [shell, open]);
}

// Voice and its presence load on first use and stay mounted only while open;
// another microphone, connection or sign-in makes a new voice session.
function Voice({ shell }: { shell: RefObject<HTMLDivElement | null> }) {
  const open = useUi((s) => s.voiceOpen);
  const palette = useUi((s) => s.showPalette);
  const session = useUi((s) => `${s.micDeviceId ?? ""}|${s.conn === "connected"}|${s.sessionGeneration}`);
  useVoiceColumnTop(shell, open);
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <VoiceOverlay key={session} hidden={palette} />
    </Suspense>
  );
}

// The palette while it is open, and for 180 ms after closing so its closing
// animation can run (at once when the user prefers reduced motion).
const PALETTE_CLOSING_MS = 180;

function PaletteMount() {
  const open = useUi((s) => s.showPalette);
  const drawn = useLingering(open, PALETTE_CLOSING_MS);
  const [wasOpen, setWasOpen] = useState(open);
  const [opening, setOpening] = useState(0);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) setOpening(opening + 1); // a palette reopened while closing starts afresh
  }
  if (!drawn) return null;
  return (
    <Suspense fallback={null}>
      <Palette key={opening} closing={!open} />
    </Suspense>
  );
}

export function Shell() {
  const selection = useUi((s) => s.selection);
  const generation = useUi((s) => s.sessionGeneration);
  const coreState = useUi((s) => s.coreState);
  const [newsSeen, setNewsSeen] = useState(selection === "news");
  const frame = useRef<HTMLDivElement>(null);
  useEffect(() => startMarketWatcher({ queryClient }).stop, []);
  useEffect(() => {
    if (selection === "news") setNewsSeen(true);
  }, [selection]);
  return (
    <div ref={frame} className="shell">
      <LaunchBanner />
      {isDeskTab(selection) ? <DeskToolbar tab={selection} /> : selection === "news" ? <BackToolbar /> : null}
      <ErrorLine />
      <Desk key={`desk-${generation}`} selection={selection} />
      <Suspense fallback={null}>
        {newsSeen && <NewsColumn key={`news-${generation}`} shown={selection === "news"} />}
        {selection === "settings" && <SettingsSurface />}
      </Suspense>
      <PaletteMount />
      <Voice shell={frame} />
      <div hidden data-core-state={coreState ?? ""} />
      <div id={LIVE_REGION_ID} className="visually-hidden" aria-live="polite" />
    </div>
  );
}
