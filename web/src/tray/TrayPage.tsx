// The tray page ("#tray"): the same program without the launch, drawing the
// last snapshot the main page published.
import { useEffect, useState } from "react";
import { listen } from "../host/host";
import { quitApp, readTrayMirror, restartCore, showMain } from "../shell/api";
import type { MirrorSnapshot } from "./snapshot";

const signed = (pct: number) => `${pct >= 0 ? "+" : "−"}${Math.abs(pct).toFixed(2)}%`;

function money(amount: number, currency: string): string {
  try {
    return new Intl.NumberFormat("en-IN", { style: "currency", currency: currency || "INR", maximumFractionDigits: 0 }).format(amount);
  } catch {
    return `${currency} ${Math.round(amount)}`;
  }
}

function Sparkline({ points, reference }: { points: number[]; reference: number | null }) {
  if (points.length < 2) return <svg className="tray__spark" width={56} height={14} aria-hidden="true" />;
  const values = reference === null ? points : [...points, reference];
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const y = (v: number) => (hi === lo ? 7 : 13 - ((v - lo) / (hi - lo)) * 12);
  const path = points.map((v, i) => `${i === 0 ? "M" : "L"}${((i / (points.length - 1)) * 56).toFixed(1)},${y(v).toFixed(1)}`).join(" ");
  const up = reference === null || (points[points.length - 1] ?? 0) >= reference;
  return (
    <svg className="tray__spark" width={56} height={14} viewBox="0 0 56 14" aria-hidden="true">
      {reference !== null && <line x1={0} x2={56} y1={y(reference)} y2={y(reference)} className="tray__ref" />}
      <path d={path} className={up ? "tray__line tray__line--up" : "tray__line tray__line--down"} />
    </svg>
  );
}

export function TrayPage() {
  const [snapshot, setSnapshot] = useState<MirrorSnapshot | null>(null);
  const [asked, setAsked] = useState(false);
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    readTrayMirror().then(
      (s) => {
        if (s && typeof s === "object") setSnapshot(s as MirrorSnapshot);
        setAsked(true);
      },
      () => setAsked(true),
    );
    listen<MirrorSnapshot>("tray://mirror", (e) => setSnapshot(e.payload)).then(
      (unlisten) => (gone ? void unlisten().catch(() => {}) : (stop = unlisten)),
      () => {},
    );
    return () => {
      gone = true;
      stop?.().catch(() => {});
    };
  }, []);

  const loaded = snapshot?.loaded === true && snapshot.conn !== "exhausted";
  const exhausted = snapshot?.conn === "exhausted";
  const offline = !snapshot || snapshot.conn === "disconnected";
  const canRestart = !!snapshot?.signed_in && (snapshot.conn === "disconnected" || exhausted);
  const quit = (
    <button type="button" onClick={() => quitApp().catch(() => {})}>
      Quit Tarn Agent
    </button>
  );

  return (
    <main className="tray" data-testid="tray">
      <header className="tray__head">
        <img className="tray__logo" src="/logo.png" width={24} height={24} alt="" />
        <strong>Tarn Agent</strong>
        <button type="button" onClick={() => showMain().catch(() => {})}>
          Open window
        </button>
      </header>
      {loaded ? (
        <>
          {snapshot.day_moves.length > 0 && (
            <section className="tray__section">
              <h2>DAY MOVE</h2>
              {snapshot.day_moves.map((m) => (
                <div key={m.currency} className={`tray__row ${m.pct >= 0 ? "up" : "down"}`}>
                  <span aria-hidden="true">{m.pct >= 0 ? "▲" : "▼"}</span> {signed(m.pct)} <span>{money(m.valued, m.currency)}</span>
                </div>
              ))}
            </section>
          )}
          {snapshot.research && (
            <p className="tray__research">
              Researching {snapshot.research.subject} — step {snapshot.research.step} of 10
            </p>
          )}
          {snapshot.markets.length > 0 && (
            <section className="tray__section">
              <h2>MARKETS</h2>
              {snapshot.markets.map((m) => (
                <div key={m.label} className="tray__row">
                  <span className="tray__label">{m.label}</span>
                  <Sparkline points={m.sparkline} reference={m.prev_close} />
                  <span>{m.pct === null ? "—" : signed(m.pct)}</span>
                </div>
              ))}
              <p className="tray__note">From the Portfolio surface's quote batch — open the window for the full tape.</p>
            </section>
          )}
          <footer className="tray__foot">
            <span>Research only</span>
            {quit}
          </footer>
        </>
      ) : (
        <section className="tray__state">
          <p>{!asked ? "connecting…" : exhausted ? "core needs a restart" : offline ? "core offline" : "connecting…"}</p>
          {canRestart && (
            <button type="button" onClick={() => restartCore().catch(() => {})}>
              Restart Core
            </button>
          )}
          {quit}
        </section>
      )}
    </main>
  );
}
