// The dossier list of the research desk's side column: search, filters,
// badges and summaries over research.state's dossiers, drawn as a windowed
// list; the right-click menu, the source footer and "New Research".
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Unit } from "../../shared/kit/Unit";
import { type KeyboardEvent, type MouseEvent, useRef, useState } from "react";
import { ui, useUi } from "../../shell/store";
import { useWorkspace } from "../../shell/workspace";
import type { DossierRecord } from "./api/answers";
import { WindowedList } from "../../shared/kit/WindowedList";
import { useLayer } from "../../shared/layers";
import { useDismiss, whenFocusLeaves } from "../../shared/menu";
import { LIST_FILTERS, badgeOf, filterDossiers, sourceWarningsLine, summaryOf } from "./model";
import { FIVE_MINUTES, INPUTS_POLL_MS, RESEARCH_KEYS, pendingCount, readCapability, readInputs, readList, rereadAfterSheet } from "./api/reads";
import { type ListSheet, ListSheets } from "./evidence/ListSheets";
import { usePolledRead } from "./polledRead";
import { Picker } from "./Picker";

export const LIST_POLL_MS = 20_000;
const ROW_ESTIMATE = 64;

function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function RowMenu({ subject, at, onClose }: { subject: string; at: { x: number; y: number }; onClose(): void }) {
  const box = useRef<HTMLDivElement>(null);
  useLayer(onClose, true, box);
  useDismiss(true, box, onClose);
  const open = () => {
    onClose();
    ui().setWorkspace("research:selected", subject);
    ui().openResearchInRail(subject);
  };
  const ask = () => {
    onClose();
    ui().askAbout(subject);
  };
  return (
    <div
      className="research-menu"
      role="menu"
      aria-label={`${subject} actions`}
      ref={(el) => {
        box.current = el;
        if (el) {
          el.style.left = `${at.x}px`;
          el.style.top = `${at.y}px`;
          if (!el.contains(document.activeElement)) el.querySelector("button")?.focus();
        }
      }}
      onBlur={whenFocusLeaves(onClose)}
    >
      <button type="button" role="menuitem" onClick={open}>
        Open dossier
      </button>
      <button type="button" role="menuitem" onClick={ask}>
        Ask about this
      </button>
    </div>
  );
}

function DossierRow({ dossier, selected, onMenu }: { dossier: DossierRecord; selected: boolean; onMenu(e: { x: number; y: number }): void }) {
  const activeRun = useUi((s) => s.activeRun);
  const badge = badgeOf(dossier, activeRun);
  const open = () => {
    ui().setWorkspace("research:selected", dossier.subject);
    ui().openResearchInRail(dossier.subject);
  };
  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    onMenu({ x: e.clientX, y: e.clientY });
  };
  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
      e.preventDefault();
      const box = e.currentTarget.getBoundingClientRect();
      onMenu({ x: box.left + 16, y: box.bottom });
    }
  };
  return (
    <button
      type="button"
      className={`dossier-row${selected ? " dossier-row--selected" : ""}`}
      aria-current={selected ? "true" : undefined}
      data-subject={dossier.subject}
      onClick={open}
      onContextMenu={onContextMenu}
      onKeyDown={onKeyDown}
    >
      <span className="dossier-row__head">
        <span className="dossier-row__subject"><bdi>{dossier.subject}</bdi></span>
        {dossier.exchange && <span className="dossier-row__exchange">{dossier.exchange}</span>}
        <Unit className={`research-badge research-badge--${badge.startsWith("Stage") ? "stage" : badge.toLowerCase().replaceAll(" ", "-")}`}>
          {badge}
        </Unit>
      </span>
      <span className="dossier-row__summary">{summaryOf(dossier)}</span>
    </button>
  );
}

function SourceFooter({ shown }: { shown: boolean }) {
  const connected = useUi((s) => s.conn === "connected");
  const capability = useQuery({
    queryKey: RESEARCH_KEYS.capability,
    queryFn: ({ signal }) => readCapability(signal),
    enabled: connected && shown,
    staleTime: FIVE_MINUTES,
    refetchOnWindowFocus: false,
  });
  const warnings = capability.data?.warnings ?? (capability.data ? [] : null);
  return (
    <footer className="research-sources">
      <h3>Source availability</h3>
      <p className="note">{sourceWarningsLine(warnings)}</p>
      {warnings && warnings.length > 0 && (
        <>
          <p className="note">Some data sources will abstain</p>
          <ul className="plain note">
            {warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        </>
      )}
    </footer>
  );
}

export function DossierList({ shown }: { shown: boolean }) {
  const [query, setQuery] = useWorkspace("research:listQuery", "");
  const [filter, setFilter] = useWorkspace<string>("research:filter", "all");
  const selected = useUi((s) => s.researchOpenSubject);
  const list = usePolledRead(RESEARCH_KEYS.list, readList, LIST_POLL_MS, shown);
  const [menu, setMenu] = useState<{ subject: string; x: number; y: number } | null>(null);
  const [picking, setPicking] = useState(false);
  const queryClient = useQueryClient();
  const inputs = usePolledRead(RESEARCH_KEYS.inputs, readInputs, INPUTS_POLL_MS, shown);
  const pending = pendingCount(inputs.data);
  const [sheet, setSheet] = useState<ListSheet | null>(null);
  const rows = list.data ? filterDossiers(list.data.dossiers, query, filter) : [];
  return (
    <div className="dossier-list">
      <div className="dossier-list__tools">
        <div className="row">
          <button type="button" className="button--primary" onClick={() => setPicking(true)}>
            New Research
          </button>
          <button type="button" onClick={() => setSheet("sizing")}>
            Sizing
          </button>
          <button type="button" onClick={() => setSheet("inputs")}>
            {pending > 0 ? `Inputs (${pending})` : "Inputs"}
          </button>
        </div>
        <input
          type="search"
          aria-label="Search dossiers"
          placeholder="Search dossiers"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <div className="chips" role="group" aria-label="Dossier filter">
          {LIST_FILTERS.map(([value, label]) => (
            <button key={value} type="button" aria-pressed={filter === value} onClick={() => setFilter(value)}>
              {label}
            </button>
          ))}
        </div>
      </div>
      {list.error && (
        <div className="research-notice research-notice--alert" role="alert">
          <span>{list.data ? `Showing saved dossiers. ${failureText(list.error)}` : failureText(list.error)}</span>{" "}
          <button type="button" onClick={() => void list.refetch()}>
            Retry
          </button>
        </div>
      )}
      <WindowedList
        items={rows}
        keyOf={(d) => `${d.subject}|${d.exchange ?? ""}|${d.id ?? ""}`}
        estimate={ROW_ESTIMATE}
        label="Dossiers"
        className="dossier-list__rows"
        renderItem={(d) => (
          <DossierRow dossier={d} selected={d.subject === selected} onMenu={(at) => setMenu({ subject: d.subject, ...at })} />
        )}
      />
      {menu && <RowMenu subject={menu.subject} at={menu} onClose={() => setMenu(null)} />}
      <SourceFooter shown={shown} />
      {picking && <Picker onClose={() => setPicking(false)} />}
      {sheet && (
        <ListSheets
          sheet={sheet}
          onClose={() => {
            setSheet(null);
            rereadAfterSheet(queryClient, selected);
          }}
        />
      )}
    </div>
  );
}
