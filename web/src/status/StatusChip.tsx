import { useIsFetching, useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { readEngineFacts, restartCore } from "../shell/api";
import { shortcut } from "../shell/platform";
import { restartEngine } from "../shell/reactions";
import { shellDeps } from "../shell/runtime";
import { useUi } from "../shell/store";
import { useMenu } from "../shared/menu";
import { chipModel, countsAsActivity, formatAge } from "./chip";

function usePrefersReducedMotion(): boolean {
  const [reduced, setReduced] = useState(() => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false);
  useEffect(() => {
    const query = window.matchMedia?.("(prefers-reduced-motion: reduce)");
    if (!query) return;
    const change = () => setReduced(query.matches);
    query.addEventListener("change", change);
    return () => query.removeEventListener("change", change);
  }, []);
  return reduced;
}

export function StatusChip() {
  const conn = useUi((s) => s.conn);
  const coreState = useUi((s) => s.coreState);
  const activeRun = useUi((s) => s.activeRun);
  const runWaiting = useUi((s) => s.runWaiting);
  const chatThinking = useUi((s) => s.chatThinking);
  const marketRun = useUi((s) => s.marketRun);
  const voiceOpen = useUi((s) => s.voiceOpen);
  const lastError = useUi((s) => s.lastError);
  const newsFetching = useIsFetching({ predicate: (q) => countsAsActivity(q, ["news", "wire"]) }) > 0;
  const portfolioFetching = useIsFetching({ predicate: (q) => countsAsActivity(q, ["portfolio"]) }) > 0;
  const model = chipModel({ conn, coreState, activeRun, runWaiting, chatThinking, marketRun, newsFetching, portfolioFetching });
  // It closes as a menu does, and when another surface is shown under it.
  const popover = useMenu(useUi((s) => s.selection));
  const open = popover.open;
  const reduced = usePrefersReducedMotion();
  const [leaving, setLeaving] = useState<string | null>(null);
  const shown = useRef(model.headline);
  useEffect(() => {
    if (shown.current === model.headline) return;
    const previous = shown.current;
    shown.current = model.headline;
    if (reduced) return;
    setLeaving(previous);
    const timer = setTimeout(() => setLeaving(null), 220);
    return () => clearTimeout(timer);
  }, [model.headline, reduced]);

  const connected = conn === "connected";
  const coreInfo = useQuery({
    queryKey: ["state"],
    queryFn: () => readEngineFacts(),
    enabled: open && connected,
    staleTime: 10_000,
  });
  const uptime = coreInfo.data?.uptime_s;
  const engine =
    connected && typeof uptime === "number" && uptime >= 60 ? `${model.engine} · up ${formatAge(uptime)}` : model.engine;
  const voice = voiceOpen ? "Awake" : connected ? `Asleep · ${shortcut("Shift", "V")}` : "Needs the engine";

  return (
    <div ref={popover.root} className="chip-wrap" onBlur={popover.onBlur}>
      <button
        ref={popover.button}
        type="button"
        className={`chip chip--${model.kind}`}
        aria-expanded={open}
        aria-haspopup="dialog"
        data-tip={model.help}
        onClick={popover.toggle}
      >
        {model.kind === "working" || model.kind === "starting" ? (
          <span className="spinner spinner--small" aria-hidden="true" />
        ) : (
          <span className="chip__dot" aria-hidden="true" />
        )}
        <span className="chip__headline">
          {leaving && <span className="chip__leaving" aria-hidden="true">{leaving}</span>}
          <span className={leaving ? "chip__entering" : undefined}>{model.headline}</span>
        </span>
        <span className="chip__badge">{model.badge}</span>
      </button>
      {open && (
        <div ref={popover.list} className="popover" role="dialog" aria-label="Tarn status">
          <div className="popover__head">
            <strong>{model.headline}</strong> <span className="chip__badge">{model.badge}</span>
          </div>
          <dl className="popover__facts">
            <dt>Engine</dt>
            <dd>{engine}</dd>
            <dt>Working on</dt>
            <dd>{model.activity ?? "Nothing right now"}</dd>
            <dt>Voice</dt>
            <dd>{voice}</dd>
            {coreInfo.data?.version && (
              <>
                <dt>Core version</dt>
                <dd>{coreInfo.data.version}</dd>
              </>
            )}
          </dl>
          {lastError && <p className="popover__error">{lastError}</p>}
          <div className="popover__buttons">
            {!connected && (
              <button
                type="button"
                disabled={conn === "connecting"}
                onClick={() => void restartEngine(shellDeps, restartCore)}
              >
                Restart engine
              </button>
            )}
            <button type="button" disabled={!connected} onClick={() => useUi.getState().setVoiceOpen(!voiceOpen)}>
              {voiceOpen ? "Sleep" : "Wake Tarn"}
            </button>
            <button
              type="button"
              onClick={() => {
                const s = useUi.getState();
                s.setSettingsPane("support");
                popover.close();
                s.select("settings");
              }}
            >
              Support
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
