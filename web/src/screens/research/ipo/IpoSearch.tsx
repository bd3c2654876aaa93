// The IPO side column: "Find an IPO" (ipo.discover), "Current IPOs"
// (ipo.current, kept 60 s) and "Saved IPO research" (ipo.list). Opening a
// candidate asks the core for its workspace; a saved row opens directly.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { BridgeError } from "../../../shell/bridge";
import { openSafeLink, safeLink } from "../../../shell/safeLink";
import { ui, useUi } from "../../../shell/store";
import { useWorkspace } from "../../../shell/workspace";
import { ErrorText } from "../../../shared/parts";
import { istDateTime } from "../../../shared/kit/format";
import { discoverOfferings } from "../api/lookups";
import { useOpenOffering } from "../api/writes";
import { type CandidatesRead, ipoRefusalText } from "./answers";
import { type Candidate, boardLine, isOfficialRecord, listedOfferings, openBody, readCandidate, scheduleLine } from "./model";
import { isLoose } from "./readers";
import { CURRENT_KEPT_MS, IPO_KEYS, readCurrent, readSavedList } from "./reads";
import {
  CURRENT_EMPTY_TEXT,
  CURRENT_LOADING_TEXT,
  DISCOVER_FAILED_TEXT,
  NO_MATCH_TEXT,
  NO_MATCH_TITLE,
  OPEN_WORKSPACE_FAILED_TEXT,
  SAVED_EMPTY_TEXT,
  SAVED_EMPTY_TITLE,
  SAVED_LOADING_TEXT,
} from "./texts";

const failureText = (error: unknown, fallback: string) =>
  error instanceof BridgeError || error instanceof Error ? error.message || fallback : fallback;

/** The registry time of ipo.current: Unix seconds or milliseconds, or a date text; shown in IST. */
function registryTime(value: string | number | null | undefined): string {
  if (value === null || value === undefined) return "";
  const ms = typeof value === "number" ? value : Date.parse(value);
  return Number.isFinite(ms) ? istDateTime(ms) : String(value);
}

type Discovery = { state: "idle" } | { state: "reading" } | { state: "failed"; text: string } | { state: "done"; read: CandidatesRead };

/** Opens a candidate's workspace: ipo.open {query: name, candidate}; answers a failure text or null. */
function useOpenCandidate(): (candidate: Candidate) => Promise<string | null> {
  const { mutateAsync } = useOpenOffering();
  return async (candidate) => {
    try {
      const { data, id } = await mutateAsync(openBody(candidate));
      if (id === null) return ipoRefusalText(data, OPEN_WORKSPACE_FAILED_TEXT);
      ui().openIPO(id);
      return null;
    } catch (error) {
      return failureText(error, OPEN_WORKSPACE_FAILED_TEXT);
    }
  };
}

function CandidateRow({ candidate, onOpen, busy }: { candidate: Candidate; onOpen(c: Candidate): void; busy: boolean }) {
  const official = isOfficialRecord(candidate);
  const link = safeLink(candidate.officialLink);
  const line = boardLine(candidate);
  return (
    <li className="ipo-row" data-candidate={candidate.id}>
      <div className="ipo-row__head">
        <span className="ipo-row__name">
          <bdi>{candidate.name}</bdi>
        </span>
        {official && (
          <span className="ipo-seal" data-tip="Verified against the regulator's or an exchange's record">
            <span aria-hidden="true">✓ </span>Official record
          </span>
        )}
      </div>
      {candidate.cin && <span className="ipo-row__meta">CIN {candidate.cin}</span>}
      {line && <span className="ipo-row__meta">{line}</span>}
      {candidate.matchReasons.length > 0 && <span className="ipo-row__meta">{candidate.matchReasons.join(" · ")}</span>}
      <div className="row">
        <button type="button" disabled={busy} onClick={() => onOpen(candidate)} aria-label={`Open ${candidate.name}`}>
          Open
        </button>
        {link && (
          <button type="button" className="button--link" onClick={() => openSafeLink(link)}>
            Open official offering record
          </button>
        )}
      </div>
    </li>
  );
}

function CandidateList({ rows, label, onOpen, busy }: { rows: readonly unknown[]; label: string; onOpen(c: Candidate): void; busy: boolean }) {
  const candidates = rows.filter(isLoose).map(readCandidate);
  if (candidates.length === 0) return null;
  return (
    <ul className="ipo-rows" aria-label={label}>
      {candidates.map((c) => (
        <CandidateRow key={c.id} candidate={c} onOpen={onOpen} busy={busy} />
      ))}
    </ul>
  );
}

const Warnings = ({ warnings }: { warnings: readonly string[] | null | undefined }) =>
  warnings && warnings.length > 0 ? (
    <div className="research-notice">
      {warnings.map((w) => (
        <p key={w}>{w}</p>
      ))}
    </div>
  ) : null;

export function IpoSearch({ shown }: { shown: boolean }) {
  const openCandidate = useOpenCandidate();
  const connected = useUi((s) => s.conn === "connected");
  const openId = useUi((s) => s.ipoOpenOfferingID);
  const [query, setQuery] = useWorkspace("ipo:query", "");
  const [discovery, setDiscovery] = useState<Discovery>({ state: "idle" });
  const [opening, setOpening] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  const current = useQuery({
    queryKey: IPO_KEYS.current,
    queryFn: ({ signal }) => readCurrent(signal),
    enabled: connected && shown,
    staleTime: CURRENT_KEPT_MS,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const saved = useQuery({
    queryKey: IPO_KEYS.list,
    queryFn: ({ signal }) => readSavedList(signal),
    enabled: connected && shown,
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
  });

  const discover = async () => {
    const text = query.trim();
    if (text === "" || discovery.state === "reading") return;
    setDiscovery({ state: "reading" });
    try {
      const read = await discoverOfferings(text);
      if (read.ok === false) setDiscovery({ state: "failed", text: ipoRefusalText(read, DISCOVER_FAILED_TEXT) });
      else setDiscovery({ state: "done", read });
    } catch (error) {
      setDiscovery({ state: "failed", text: failureText(error, DISCOVER_FAILED_TEXT) });
    }
  };

  const open = async (candidate: Candidate) => {
    if (opening) return;
    setOpening(true);
    setOpenError(null);
    const failure = await openCandidate(candidate);
    setOpening(false);
    setOpenError(failure);
  };

  const offerings = saved.data ? listedOfferings((saved.data.offerings ?? []).filter(isLoose)) : [];
  const currentRead = current.data;
  return (
    <div className="ipo-side">
      <section className="ipo-block" aria-label="Find an IPO">
        <h3>Find an IPO</h3>
        <div className="row">
          <input
            type="search"
            aria-label="Issuer or IPO name"
            placeholder="Issuer or IPO name"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.nativeEvent.isComposing) void discover();
            }}
          />
          <button type="button" onClick={() => void discover()} disabled={!connected || discovery.state === "reading"}>
            Discover
          </button>
        </div>
        {discovery.state === "failed" && <ErrorText text={discovery.text} />}
        {discovery.state === "done" && (
          <div className="ipo-discovery">
            <Warnings warnings={discovery.read.warnings} />
            {discovery.read.unavailable_sources && discovery.read.unavailable_sources.length > 0 && (
              <p className="muted">Unavailable sources: {discovery.read.unavailable_sources.join(", ")}</p>
            )}
            {(discovery.read.candidates ?? []).length > 0 ? (
              <>
                <h4>Discovery results</h4>
                <CandidateList rows={discovery.read.candidates ?? []} label="Discovery results" onOpen={open} busy={opening} />
              </>
            ) : (
              <div className="ipo-empty">
                <h4>{NO_MATCH_TITLE}</h4>
                <p className="muted">{NO_MATCH_TEXT}</p>
              </div>
            )}
          </div>
        )}
        <ErrorText text={openError} />
      </section>

      <section className="ipo-block" aria-label="Current IPOs">
        <div className="row row--spread">
          <h3>Current IPOs</h3>
          <button type="button" className="button--link" onClick={() => void current.refetch()} disabled={!connected}>
            Refresh current IPOs
          </button>
        </div>
        {currentRead?.registry_as_of != null && <p className="muted">NSE · {registryTime(currentRead.registry_as_of)}</p>}
        {current.isFetching && !currentRead && <p className="muted">{CURRENT_LOADING_TEXT}</p>}
        {current.isError && <ErrorText text={failureText(current.error, CURRENT_LOADING_TEXT)} />}
        {currentRead && (
          <>
            <Warnings warnings={currentRead.warnings} />
            <CandidateList rows={currentRead.candidates ?? []} label="Current IPOs" onOpen={open} busy={opening} />
            {(currentRead.candidates ?? []).length === 0 && (currentRead.warnings ?? []).length === 0 && (
              <p className="muted">{CURRENT_EMPTY_TEXT}</p>
            )}
          </>
        )}
      </section>

      <section className="ipo-block" aria-label="Saved IPO research">
        <div className="row row--spread">
          <h3>Saved IPO research</h3>
          <button type="button" className="button--link" onClick={() => void saved.refetch()} disabled={!connected}>
            Refresh saved IPO research
          </button>
        </div>
        {saved.isFetching && !saved.data && <p className="muted">{SAVED_LOADING_TEXT}</p>}
        {saved.isError && <ErrorText text={failureText(saved.error, SAVED_LOADING_TEXT)} />}
        {saved.data && offerings.length === 0 && (
          <div className="ipo-empty">
            <h4>{SAVED_EMPTY_TITLE}</h4>
            <p className="muted">{SAVED_EMPTY_TEXT}</p>
          </div>
        )}
        {offerings.length > 0 && (
          <ul className="ipo-rows" aria-label="Saved IPO research">
            {offerings.map((o) => (
              <li key={o.id} className={`ipo-row${o.id === openId ? " ipo-row--open" : ""}`}>
                <button type="button" className="ipo-row__open" onClick={() => ui().openIPO(o.id)} aria-current={o.id === openId || undefined}>
                  <span className="ipo-row__name">
                    <bdi>{o.name}</bdi>
                  </span>
                  {boardLine(o) && <span className="ipo-row__meta">{boardLine(o)}</span>}
                  <span className="ipo-row__meta">{scheduleLine(o)}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
