// An open offering: its head and buttons, the nine-stage progress with the
// analysis controls, and the offering's sections. The analysis lives in the
// run engine, so it goes on while another offering is shown.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Unit } from "../../../shared/kit/Unit";
import { type ReactNode, useMemo, useState, useSyncExternalStore } from "react";
import { BridgeError } from "../../../shell/bridge";
import { openSafeLink } from "../../../shell/safeLink";
import { useUi } from "../../../shell/store";
import { ConfirmDialog, ErrorText } from "../../../shared/parts";
import { indian } from "../../../shared/kit/format";
import { FitTable } from "../../../shared/kit/FitTable";
import { useOfferingAction } from "../api/writes";
import { type IpoStateRead, ipoRefusalText } from "./answers";
import { ipoAnalysisFor } from "./analysis";
import {
  IPO_STAGES,
  bandText,
  boardLine,
  cursorLabel,
  filedCount,
  isFiledStatus,
  multipleText,
  priceText,
  readComparisons,
  readDrivers,
  readEvidence,
  readFinancials,
  readGaps,
  readGmp,
  readQualityFlags,
  readSaved,
  readSubscriptions,
  readSynthesis,
  readTerms,
  readTimeline,
  readValuation,
  readWarnings,
  sizeText,
  stageStatuses,
  termsRecord,
} from "./model";
import type { Loose } from "./readers";
import { IPO_KEYS, readIpoState } from "./reads";
import * as T from "./texts";

const failureText = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="rail-card ipo-section" aria-label={title}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <div className="ipo-fact">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

function TermsSection({ read }: { read: Loose }) {
  const terms = readTerms(termsRecord(read));
  const timeline = readTimeline(read);
  return (
    <Section title="Offer terms & timeline">
      <dl className="ipo-facts">
        <Fact label="PRICE BAND" value={bandText(terms)} />
        <Fact label="ISSUE SIZE" value={terms ? sizeText(terms.issueAmount, terms) : "—"} />
        <Fact label="FRESH ISSUE" value={terms ? sizeText(terms.freshIssue, terms) : "—"} />
        <Fact label="FACE VALUE" value={terms?.faceValue != null ? priceText(terms.faceValue, terms.currency) : "—"} />
        <Fact label="LOT SIZE" value={terms?.lotSize != null ? indian(terms.lotSize, 0) : "—"} />
        <Fact label="REGISTRAR" value={terms?.registrar ?? "—"} />
        <Fact label="CLOSES" value={terms?.closeDate ?? "—"} />
        <Fact label="LISTING" value={terms?.listingDate ?? "—"} />
      </dl>
      {timeline.length > 0 && (
        <>
          <h4>Official lifecycle</h4>
          <ul className="ipo-list" aria-label="Official lifecycle">
            {timeline.map((e) => (
              <li key={e.id}>
                <span>{e.label}</span> <span className="muted">{e.effectiveAt ?? "Date pending"}</span>
                {e.official === false && (
                  <span className="ipo-warn" role="img" aria-label="Not from an official record" data-tip="Not from an official record">
                    {" "}
                    ⚠
                  </span>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
    </Section>
  );
}

function FinancialsSection({ read }: { read: Loose }) {
  const rows = readFinancials(read);
  const comparisons = readComparisons(read);
  return (
    <Section title="Restated financial statements">
      {rows.length === 0 ? (
        <p className="muted">{T.NO_FINANCIALS_TEXT}</p>
      ) : (
        <FitTable className="ipo-table">
          <thead>
            <tr>
              <th>Metric</th>
              <th>Period</th>
              <th>Value</th>
              <th>Source</th>
              <th>Status</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={`${r.metric}-${r.fiscal}-${i}`}>
                <td>{r.rawLabel ?? r.metric}</td>
                <td>
                  <Unit>{[r.fiscal, r.basis].filter(Boolean).join(" · ")}</Unit>
                </td>
                <td>
                  <Unit>{r.shown}</Unit>
                </td>
                <td>
                  {r.sourceLink ? (
                    <button type="button" className="button--link" onClick={() => openSafeLink(r.sourceLink)}>
                      <Unit>{r.sourcePage !== null ? `p.${r.sourcePage} ↗` : "↗"}</Unit>
                    </button>
                  ) : r.sourcePage !== null ? (
                    `p.${r.sourcePage}`
                  ) : (
                    "—"
                  )}
                </td>
                <td>{[r.restated ? "restated" : null, r.audited ? "audited" : null, r.verification].filter(Boolean).join(" · ") || "—"}</td>
              </tr>
            ))}
          </tbody>
        </FitTable>
      )}
      {comparisons.length > 0 && (
        <>
          <h4>Code-computed period comparisons</h4>
          <ul className="ipo-list" aria-label="Code-computed period comparisons">
            {comparisons.map((c, i) => (
              <li key={`${c.label}-${i}`}>
                {c.label} {c.current && c.previous ? `${c.current} vs ${c.previous}` : ""} <strong>{c.growth}</strong>
              </li>
            ))}
          </ul>
          <p className="muted">{T.FINANCIAL_BASIS_TEXT}</p>
        </>
      )}
    </Section>
  );
}

function EarningsSection({ read }: { read: Loose }) {
  const drivers = readDrivers(read);
  const flags = readQualityFlags(read);
  return (
    <Section title="Earnings quality & durability">
      {drivers.length === 0 ? (
        <p className="muted">{T.NO_DRIVERS_TEXT}</p>
      ) : (
        <ul className="ipo-list" aria-label="Earnings drivers">
          {drivers.map((d, i) => (
            <li key={`${d.metric}-${i}`}>
              <strong>{d.metric}</strong> · {d.category}
              {d.durability && ` · ${d.durability}`}
              {d.confidence !== null && ` · confidence ${Math.round(d.confidence <= 1 ? d.confidence * 100 : d.confidence)}%`}
              {d.narrative && <p className="muted">{d.narrative}</p>}
            </li>
          ))}
        </ul>
      )}
      {flags.length > 0 && (
        <ul className="ipo-list" aria-label="Quality flags">
          {flags.map((f) => (
            <li key={f.id} data-severity={f.severity ?? undefined}>
              <strong>{f.title}</strong>
              {f.severity && ` · ${f.severity}`}
              {f.temporary && " · temporary"}
              {f.detail && <p className="muted">{f.detail}</p>}
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

function ValuationSection({ read }: { read: Loose }) {
  const v = readValuation(read);
  if (v === null) return null;
  const money = (n: number | null) => (n === null ? "—" : priceText(n, v.currency));
  return (
    <Section title="Price-band valuation">
      <dl className="ipo-facts">
        <Fact label="MARKET CAP · LOW" value={money(v.marketCapLow)} />
        <Fact label="MARKET CAP · HIGH" value={money(v.marketCapHigh)} />
        <Fact label="NORMALISED EPS" value={money(v.eps)} />
        <Fact label="P/E · LOW" value={multipleText(v.peLow)} />
        <Fact label="P/E · HIGH" value={multipleText(v.peHigh)} />
      </dl>
      {v.earningsBasis && <p>Earnings basis: {v.earningsBasis}</p>}
      {v.assessment && <p>{v.assessment}</p>}
      {v.assumptions.length > 0 && (
        <ul className="ipo-list">
          {v.assumptions.map((a) => (
            <li key={a}>{a}</li>
          ))}
        </ul>
      )}
      <p className="muted">{v.gmpExcluded ? "GMP excluded" : "GMP boundary unresolved"}</p>
    </Section>
  );
}

function DemandSection({ read }: { read: Loose }) {
  const subs = readSubscriptions(read);
  const quotes = readGmp(read);
  const x = (n: number | null) => (n === null ? "—" : `${n.toFixed(2)}x`);
  return (
    <>
      <Section title="Official subscription demand">
        <p className="muted">{T.DEMAND_NOTE}</p>
        {subs.length === 0 ? (
          <p className="muted">{T.NO_SUBSCRIPTION_TEXT}</p>
        ) : (
          <ul className="ipo-list" aria-label="Subscriptions">
            {subs.map((s, i) => (
              <li key={`${s.category}-${i}`}>
                <strong>{s.category}</strong> {x(s.multiple)} · QIB {x(s.qib)} · NII {x(s.nii)} · Retail {x(s.retail)}
                {s.provisional && " · provisional"}
                {s.asOf && <span className="muted"> · {s.asOf}</span>}
              </li>
            ))}
          </ul>
        )}
      </Section>
      <Section title={T.GMP_TITLE}>
        <p className="research-notice research-notice--alert">{T.GMP_WARNING}</p>
        {quotes.length === 0 ? (
          <p className="muted">{T.NO_GMP_TEXT}</p>
        ) : (
          <ul className="ipo-list" aria-label="Grey-market quotes">
            {quotes.map((q, i) => (
              <li key={`${q.provider}-${i}`}>
                {q.provider} · {q.quoteType} · {q.value === null ? "—" : priceText(q.value, q.currency)}
                {q.asOf && <span className="muted"> · {q.asOf}</span>}
                {q.verification && <span className="muted"> · {q.verification}</span>}
              </li>
            ))}
          </ul>
        )}
      </Section>
    </>
  );
}

function SynthesisSection({ read }: { read: Loose }) {
  const s = readSynthesis(read);
  if (s === null) return null;
  return (
    <Section title="Synthesis & durability">
      {s.thesis && <p>{s.thesis}</p>}
      {s.durability && <p>{s.durability}</p>}
      {s.valuation && <p>Valuation: {s.valuation}</p>}
      {s.governance && <p>Governance: {s.governance}</p>}
      {s.confidence && <p>Confidence: {s.confidence}</p>}
    </Section>
  );
}

function EvidenceSection({ read }: { read: Loose }) {
  const evidence = readEvidence(read);
  const gaps = readGaps(read);
  return (
    <>
      {evidence.length > 0 && (
        <Section title="Evidence & source receipts">
          <ul className="ipo-list" aria-label="Evidence">
            {evidence.map((e, i) => (
              <li key={`${e.claim}-${i}`}>
                <strong>{e.claim}</strong>
                <p className="muted">
                  {e.link ? (
                    <button type="button" className="button--link" onClick={() => openSafeLink(e.link)}>
                      {e.title ?? e.link} ↗
                    </button>
                  ) : (
                    e.title
                  )}
                  {e.tier && ` · ${e.tier}`}
                  {e.publishedAt && ` · ${e.publishedAt}`} · {e.verification ?? T.NO_VERIFICATION_TEXT}
                </p>
              </li>
            ))}
          </ul>
        </Section>
      )}
      {gaps.length > 0 && (
        <Section title="Unresolved gaps">
          <ul className="ipo-list">
            {gaps.map((g) => (
              <li key={g}>{g}</li>
            ))}
          </ul>
        </Section>
      )}
    </>
  );
}

function StageRail({ stages }: { stages: readonly unknown[] }) {
  const statuses = stageStatuses(stages);
  return (
    <ol className="ipo-rail" aria-label="IPO stages">
      {IPO_STAGES.map((s) => {
        const status = statuses.get(s.key) ?? "pending";
        return (
          <li key={s.key} className={isFiledStatus(status) ? "ipo-rail__filed" : undefined} data-tip={`${s.name}: ${status}`}>
            {s.name}
          </li>
        );
      })}
    </ol>
  );
}

type Settling = "refresh" | "restart" | null;

export function OfferingView({ offeringId }: { offeringId: string }) {
  const queryClient = useQueryClient();
  const connected = useUi((s) => s.conn === "connected");
  const activeRun = useUi((s) => s.activeRun);
  const key = IPO_KEYS.state(offeringId);
  const state = useQuery({
    queryKey: key,
    queryFn: ({ signal }) => readIpoState(offeringId, signal),
    enabled: connected,
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const read: IpoStateRead | undefined = state.data;
  const offering = read?.offering ? readSaved(read.offering) : null;
  const name = offering?.name ?? offeringId;
  const engine = useMemo(() => ipoAnalysisFor(queryClient, offeringId, name), [queryClient, offeringId, name]);
  const snapshot = useSyncExternalStore(engine.subscribe, engine.getSnapshot);
  const [settling, setSettling] = useState<Settling>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const offeringAction = useOfferingAction(offeringId);

  if (!read && (state.isPending || state.isFetching)) {
    return (
      <div className="holder">
        <p className="muted">{T.LOADING_WORKSPACE_TEXT}</p>
      </div>
    );
  }
  if (!read || !read.offering || read.ok === false) {
    return (
      <div className="holder" role="alert">
        <h2>{T.UNAVAILABLE_TITLE}</h2>
        <p className="muted">{T.UNAVAILABLE_TEXT}</p>
        <button type="button" onClick={() => void state.refetch()} disabled={!connected}>
          Retry
        </button>
      </div>
    );
  }

  const act = async (kind: "refresh" | "restart") => {
    setSettling(kind);
    setNotice(null);
    try {
      const answer = await offeringAction.mutateAsync(kind);
      const fallback = kind === "refresh" ? T.REFRESH_FAILED_TEXT : T.RESTART_FAILED_TEXT;
      if (answer.ok === false) setNotice(ipoRefusalText(answer, fallback));
      if (kind === "restart") engine.reset();
      await state.refetch();
    } catch (error) {
      if (error instanceof BridgeError && error.busy) setNotice(T.ACTION_BUSY_TEXT);
      else setNotice(failureText(error, kind === "refresh" ? T.REFRESH_FAILED_TEXT : T.RESTART_FAILED_TEXT));
    } finally {
      setSettling(null);
    }
  };

  const running = engine.active;
  const hasDossier = Boolean(read.dossier);
  const blocked = settling
    ? T.SETTLING_TEXT
    : activeRun?.kind === "stock"
      ? T.stockRunningText(activeRun.subject)
      : activeRun?.kind === "ipo" && !running
        ? T.OTHER_IPO_TEXT
        : null;
  const stages = read.stages ?? [];
  const filed = filedCount(stages);
  const warnings = readWarnings(read as Loose);
  return (
    <div className="dossier ipo-offering" data-offering={offeringId} data-run-state={snapshot.state}>
      <div className="dossier-head">
        <div>
          <h2>
            <bdi>{name}</bdi>
          </h2>
          {offering && boardLine(offering) && <p className="muted">{boardLine(offering)}</p>}
          {offering?.cin && <p className="muted">CIN {offering.cin}</p>}
          <p className="muted ipo-disclaimer">{T.RESEARCH_ONLY_TEXT}</p>
        </div>
        <div className="row">
          <button type="button" onClick={() => void act("refresh")} disabled={!connected || settling !== null || running}>
            Refresh state
          </button>
          {hasDossier && (
            <button type="button" onClick={() => setConfirming(true)} disabled={!connected || settling !== null || running}>
              Restart
            </button>
          )}
        </div>
      </div>
      {warnings.length > 0 && (
        <div className="research-notice">
          {warnings.map((w) => (
            <p key={w}>{w}</p>
          ))}
        </div>
      )}
      <section className="run-panel" aria-label="Nine-stage IPO analysis">
        <div className="run-panel__text">
          <h3>Nine-stage IPO analysis</h3>
          <p className="muted">
            {filed} / 9 filed
            {running &&
              (snapshot.state === "waiting"
                ? ` · ${T.WAITING_TURN_TEXT}`
                : ` · Stage ${cursorLabel(read.dossier?.stage_cursor)} · turn ${snapshot.turns}`)}
          </p>
        </div>
        {running ? (
          <button type="button" onClick={() => engine.stop()}>
            Stop
          </button>
        ) : (
          <button type="button" className="button--primary" disabled={!connected || blocked !== null} onClick={() => void engine.start()}>
            {hasDossier ? "Run Analysis" : "Start Analysis"}
          </button>
        )}
        {!running && blocked && <p className="muted">{blocked}</p>}
        <StageRail stages={stages} />
        {snapshot.stalled && <p className="research-notice research-notice--alert">{T.STALLED_NOTICE}</p>}
        <ErrorText text={snapshot.error} />
        <ErrorText text={notice} />
      </section>
      <TermsSection read={read as Loose} />
      <FinancialsSection read={read as Loose} />
      <EarningsSection read={read as Loose} />
      <ValuationSection read={read as Loose} />
      <DemandSection read={read as Loose} />
      <SynthesisSection read={read as Loose} />
      <EvidenceSection read={read as Loose} />
      {confirming && (
        <ConfirmDialog
          title={T.RESTART_TITLE}
          body={T.RESTART_TEXT}
          action="Restart"
          onCancel={() => setConfirming(false)}
          onConfirm={() => {
            setConfirming(false);
            void act("restart");
          }}
        />
      )}
    </div>
  );
}
