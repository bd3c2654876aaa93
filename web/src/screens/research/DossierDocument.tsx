// The dossier document: the verdict sheet, "Since this research was filed",
// "What changed", the audit receipt, and the rail's position and valuation
// cards. All core text is drawn as text.
import { useQuery } from "@tanstack/react-query";
import { Unit } from "../../shared/kit/Unit";
import type { ReactNode } from "react";
import { useUi } from "../../shell/store";
import type { SubjectRead } from "./api/answers";
import { readHoldings, readLevels, readValuation } from "./api/lookups";
import {
  DOT,
  VALUATION_TEXTS,
  VERDICT_FOOT,
  auditLine,
  auditReceipt,
  claims,
  computedOf,
  extremesBasis,
  fairValuePlacement,
  fairValueRange,
  hardFlags,
  masthead,
  positionHolding,
  priceSourceWords,
  scenarios,
  scorecard,
  sinceFiledLines,
  stagesLine,
  valuationBlocks,
  verdictNotes,
  whatChanged,
  yearRangeSentence,
} from "./document";
import { parseFindings } from "./findings";
import { indian, istDateTime, signedPercent } from "../../shared/kit/format";
import { isAuditValid, stageName } from "./model";
import { FIVE_MINUTES, RESEARCH_KEYS } from "./api/reads";

function ClaimList({ title, items }: { title: string; items: ReturnType<typeof claims> }) {
  return (
    <div className="verdict__claims">
      <h4>{title}</h4>
      {items.length === 0 ? (
        <p className="muted">None filed.</p>
      ) : (
        <ul>
          {items.map((c, i) => (
            <li key={i}>
              {c.point}
              {c.stage && <span className="note"> stage · {c.stage}</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function VerdictSheet({ read }: { read: SubjectRead }) {
  const computed = computedOf(read);
  if (!computed) return null;
  const head = masthead(read);
  const card = scorecard(computed);
  const redFlags = Array.isArray(computed.red_flags) ? computed.red_flags : [];
  const newsBrief = computed.news_brief && typeof computed.news_brief === "object" ? (computed.news_brief as { says?: unknown }) : null;
  const checks: [string, string | null, boolean?][] = [
    ["Gates", card.gates],
    ["MoS required", card.mos],
    ["Valuation", card.valuation],
    ["Moat", card.moat],
    ["Expectations gap", card.expectationsGap, card.expectationsFlagged],
  ];
  return (
    <section className="verdict" aria-label="Verdict sheet">
      <header className="verdict__mast">
        <p className="mono">
          {head.title}
          {head.lite && <Unit className="research-badge">LITE PATH</Unit>}
          {head.filed && <Unit className="verdict__filed">{head.filed}</Unit>}
        </p>
        <h2>{head.subject}</h2>
        <p className="mono muted">{head.identity}</p>
      </header>
      <h3>Computed assessment</h3>
      <dl className="facts">
        <div className="facts__pair">
          <dt>Valuation</dt>
          <dd>
            <Unit>{card.valuation}</Unit>
          </dd>
        </div>
        <div className="facts__pair">
          <dt>Cross-stage audit</dt>
          <dd>{auditLine(read)}</dd>
        </div>
      </dl>
      <div className="scorecard" role="group" aria-label={card.summary}>
        {(
          [
            ["Conviction", card.conviction],
            ["Quality", card.quality],
            ["Confidence", card.confidence],
            ["Expected return", card.expectedReturn],
          ] as const
        ).map(([label, value]) => (
          <div key={label} className="scorecard__cell" aria-hidden="true">
            <span className="scorecard__label">{label}</span>
            <span className="scorecard__value">{value ?? "—"}</span>
          </div>
        ))}
      </div>
      <dl className="facts">
        {checks.map(([label, value, marked]) => (
          <div key={label} className={`facts__pair${marked ? " facts__pair--marked" : ""}`}>
            <dt>{label}</dt>
            <dd>{value ?? "—"}</dd>
          </div>
        ))}
      </dl>
      {verdictNotes(read, computed).map((n) => (
        <p key={n} className="note">
          {n}
        </p>
      ))}
      {hardFlags(computed).map((f, i) => (
        <p key={i} className="research-notice research-notice--alert">
          <strong>Hard flag</strong> {f.flag} — {f.detail}
        </p>
      ))}
      <div className="verdict__pros-cons">
        <ClaimList title="Supported by evidence" items={claims(computed.pros)} />
        <ClaimList title="Material exceptions" items={claims(computed.cons)} />
      </div>
      {redFlags.length > 0 && (
        <div>
          <h4>Red flags</h4>
          <ul>
            {claims(redFlags).map((c, i) => (
              <li key={i}>{c.point}</li>
            ))}
          </ul>
        </div>
      )}
      <h4>Filed scenarios</h4>
      <dl className="facts">
        {scenarios(computed).map(([k, v]) => (
          <div key={k} className="facts__pair">
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      {typeof newsBrief?.says === "string" && newsBrief.says.trim() && <p>{newsBrief.says}</p>}
      <footer className="verdict__foot">
        <p className="note">{VERDICT_FOOT}</p>
        <p className="mono">{stagesLine(computed, read)}</p>
      </footer>
    </section>
  );
}

export function AuditReceiptView({ read }: { read: SubjectRead }) {
  if (!read.audit || !isAuditValid(read)) return null;
  const r = auditReceipt(read.audit);
  return (
    <section className={`audit audit--${r.tone}`} aria-label="Final cross-stage audit">
      <h3>Final cross-stage audit</h3>
      <p className="audit__result">{r.result}</p>
      <p className="mono note">{r.provenance}</p>
      <p>{r.explanation}</p>
      {!r.complete && (
        <div>
          <h4>Audit did not complete</h4>
          <p>{r.incompleteReason}</p>
        </div>
      )}
      {r.entries.map((e, i) => (
        <div key={i} className={`audit__entry audit__entry--${e.tone}`}>
          <h4>{e.title}</h4>
          {e.lines.map((l, j) => (
            <p key={j}>{l}</p>
          ))}
        </div>
      ))}
      {r.noException && (
        <div>
          <h4>No exception found</h4>
          <p>No grounded contradiction, coverage gap or cross-stage issue was found across the filed stages.</p>
        </div>
      )}
      {r.fingerprint && (
        <p className="note">
          Audit fingerprint <span className="mono audit__fingerprint">{r.fingerprint}</span>
        </p>
      )}
      {r.discarded && <p className="note">{r.discarded}</p>}
    </section>
  );
}

export function WhatChanged({ read }: { read: SubjectRead }) {
  if (!computedOf(read)) return null;
  const sections = whatChanged(read);
  if (sections.length === 0) return null;
  return (
    <section aria-label="What changed" className="changes">
      <h3>What changed</h3>
      {sections.map((s) => (
        <div key={s.title}>
          <h4>{s.title}</h4>
          <ul>
            {s.rows.map((r, i) => (
              <li key={i}>{r}</li>
            ))}
          </ul>
        </div>
      ))}
    </section>
  );
}

export function SinceFiled({ read, busy, onCheck, onReread }: { read: SubjectRead; busy: boolean; onCheck(): void; onReread(): void }) {
  const freshness = read.freshness ?? read.dossier?.freshness;
  if (!computedOf(read) || (!read.since_filed && !freshness)) return null;
  const marked = ["on_hold", "out_of_date", "new_since_filed"].includes(freshness?.state ?? "");
  const price = freshness?.price_change_since_filed_pct;
  const index = freshness?.index_change_since_filed_pct;
  return (
    <section aria-label="Since this research was filed" className="since-filed">
      <h3>Since this research was filed</h3>
      {freshness?.says && <p className={marked ? "research-notice" : undefined}>{freshness.says}</p>}
      {freshness?.last_checked_ts != null && <p className="note">Last checked {istDateTime(freshness.last_checked_ts)}</p>}
      {price != null && index != null && (
        <p>
          Since it was filed the share has moved {signedPercent(price)}, and the index {signedPercent(index)}.
        </p>
      )}
      {freshness?.next_results?.says && <p>{freshness.next_results.says}</p>}
      <SinceFiledDetails since={read.since_filed} />
      <p className="row">
        <button type="button" disabled={busy} onClick={onCheck}>
          Check for news
        </button>
        <button type="button" disabled={busy} onClick={onReread}>
          Re-read the news
        </button>
      </p>
    </section>
  );
}

function SinceFiledDetails({ since }: { since: SubjectRead["since_filed"] }) {
  const lines = sinceFiledLines(since, stageName);
  return (
    <>
      {lines.map((line, i) => (
        <p key={i}>{line}</p>
      ))}
    </>
  );
}

const TWO_MINUTES = 2 * 60_000;

function useLevels(symbol: string, exchange: string | null, days: 100 | 200) {
  const connected = useUi((s) => s.conn === "connected");
  return useQuery({
    queryKey: ["market.levels", symbol, exchange, days],
    queryFn: ({ signal }) => readLevels(symbol, exchange, days, signal),
    enabled: connected && exchange !== null,
    staleTime: FIVE_MINUTES,
    refetchOnWindowFocus: false,
  });
}

export function PositionCard({ read }: { read: SubjectRead }) {
  const connected = useUi((s) => s.conn === "connected");
  const overview = useQuery({
    queryKey: RESEARCH_KEYS.overview,
    queryFn: ({ signal }) => readHoldings(signal),
    enabled: connected,
    staleTime: TWO_MINUTES,
    refetchOnWindowFocus: false,
  });
  const subject = read.dossier?.subject ?? "";
  const holding = positionHolding(overview.data?.holdings, subject, read.dossier?.exchange);
  const exchange = (read.dossier?.exchange || holding?.exchange || "").trim() || null;
  const levels100 = useLevels(subject, holding ? exchange : null, 100);
  const levels200 = useLevels(subject, holding ? exchange : null, 200);
  if (!holding) return null;
  const price = holding.price ?? null;
  const l = levels200.data ?? levels100.data;
  const sentence = yearRangeSentence(price, l?.high_52w ?? null, l?.low_52w ?? null, holding.avg_cost ?? null);
  const range = fairValueRange(read, parseFindings);
  return (
    <details className="rail-card" open aria-label="Position and price context">
      <summary>Position and price context</summary>
      <h3>Your position</h3>
      <dl className="facts">
        <div className="facts__pair">
          <dt>Average cost</dt>
          <dd>{holding.avg_cost != null ? indian(holding.avg_cost) : "—"}</dd>
        </div>
        <div className="facts__pair">
          <dt>Price</dt>
          <dd>{price != null ? indian(price) : "—"}</dd>
        </div>
        <div className="facts__pair">
          <dt>Quantity</dt>
          <dd>{holding.qty != null ? indian(holding.qty) : "—"}</dd>
        </div>
        <div className="facts__pair">
          <dt>Unrealised</dt>
          <dd>{holding.gain_pct != null ? signedPercent(holding.gain_pct) : "—"}</dd>
        </div>
        {l?.high_52w != null && (
          <div className="facts__pair">
            <dt>52-week high</dt>
            <dd>{indian(l.high_52w)}</dd>
          </div>
        )}
        {l?.low_52w != null && (
          <div className="facts__pair">
            <dt>52-week low</dt>
            <dd>{indian(l.low_52w)}</dd>
          </div>
        )}
        {levels100.data?.recent_high != null && (
          <div className="facts__pair">
            <dt>100-day high</dt>
            <dd>{indian(levels100.data.recent_high)}</dd>
          </div>
        )}
        {levels200.data?.recent_high != null && (
          <div className="facts__pair">
            <dt>200-day high</dt>
            <dd>{indian(levels200.data.recent_high)}</dd>
          </div>
        )}
      </dl>
      <p className="note">{priceSourceWords(holding.price_source)}</p>
      {sentence && <p>{sentence}</p>}
      {l && <p className="note">{extremesBasis(l.basis, l.bars)}</p>}
      {range && price != null && (
        <p>
          Price {fairValuePlacement(price, range)}
          {holding.avg_cost != null ? `${DOT}entry ${fairValuePlacement(holding.avg_cost, range)}` : ""}
        </p>
      )}
    </details>
  );
}

export function ValuationCard({ subject }: { subject: string }) {
  const connected = useUi((s) => s.conn === "connected");
  const valuation = useQuery({
    queryKey: ["research.valuation", subject],
    queryFn: ({ signal }) => readValuation(subject, signal),
    enabled: connected,
    staleTime: 60_000,
    retry: false,
    refetchOnWindowFocus: false,
  });
  let body: ReactNode;
  const problem = (text: string) => (
    <p className="row">
      <span>{text}</span>
      <button type="button" onClick={() => void valuation.refetch()} disabled={!connected}>
        Retry
      </button>
    </p>
  );
  if (valuation.data?.ok === true) {
    const blocks = valuationBlocks(valuation.data.blocks ?? []);
    body =
      blocks.length === 0 ? (
        <p className="muted">{VALUATION_TEXTS.none}</p>
      ) : (
        <dl className="facts">
          {blocks.map((b) => (
            <div key={b.name} className="facts__pair">
              <dt>{b.name}</dt>
              <dd>
                {/\d/.test(b.value) ? <Unit>{b.value}</Unit> : b.value}
                {b.needs && <span className="note"> {b.needs}</span>}
              </dd>
            </div>
          ))}
        </dl>
      );
  } else if (valuation.isFetching) body = <p className="muted">{VALUATION_TEXTS.loading}</p>;
  else if (!connected) body = problem(VALUATION_TEXTS.offline);
  else if (valuation.error) body = problem(VALUATION_TEXTS.failed(valuation.error instanceof Error ? valuation.error.message : String(valuation.error)));
  else if (valuation.data) body = problem(VALUATION_TEXTS.refused);
  else body = problem(VALUATION_TEXTS.notLoaded);
  return (
    <details className="rail-card" open aria-label="Valuation calculations">
      <summary>Valuation calculations</summary>
      <h3>
        Core valuation <Unit className="research-badge">computed by the core</Unit>
      </h3>
      {body}
      <p className="note">{VALUATION_TEXTS.foot}</p>
    </details>
  );
}
