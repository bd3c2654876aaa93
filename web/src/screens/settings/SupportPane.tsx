// The support pane: contact, the diagnostic file the user reads before it is
// saved, the build facts, and who bills the user.
import { restartCore } from "../../shell/api";
import { useState } from "react";
import { CONTACT, SUPPORT_LINKS } from "../../config/product";
import { restartEngine } from "../../shell/reactions";
import { shellDeps, updateNotice } from "../../shell/runtime";
import { ui, useUi } from "../../shell/store";
import { useAppVersion } from "../../shell/version";
import { useWorkspace } from "../../shell/workspace";
import { failureText } from "../../shared/schemas";
import { openExternal, openLink } from "../../shared/external";
import { copyText } from "../../shell/clipboard";
import { exportReport, previewReport, revealReport } from "./api/support";
import { Address } from "../../shared/kit/Address";
import { CopyButton, Dialog, OutcomeNote, Section, useActions } from "../../shared/parts";
import { useCoreState } from "./api/reads";
import { type DiagnosticPreview, PREVIEW_UNVERIFIED, bugReportBody, byteCount, fileNameOf, mailto, savedWithoutDraft, verifiedPreview } from "./rules";

export const SUPPORT_TEXT = {
  contactNote: "Two addresses, both read by a person. Bug reports go faster with a diagnostic file attached.",
  general: "General questions, account deletion, privacy requests",
  bugs: "Something broke — attach the diagnostic file below",
  never: "Never included: the companies you researched, your questions, the model's answers, or any API key.",
  previewTitle: "This is exactly what will be sent",
  previewLead: "Read it. Nothing is sent, saved or attached until you press a button below.",
  billsNote: "Tarn Agent charges nothing. These are the third parties whose keys you supply.",
} as const;

const LAST_SAVED = "support:lastSaved";

function Contact() {
  const version = useAppVersion((s) => s.version);
  // The host's answer when no program took a Write… link, shown under the address it was for.
  const [unsent, setUnsent] = useState<{ address: string; text: string } | null>(null);
  const write = (address: string) => {
    setUnsent(null);
    openLink(mailto(address, `Tarn Agent ${version}`)).catch((reason) => setUnsent({ address, text: failureText(reason) }));
  };
  const rows: [string, string][] = [
    [CONTACT.general, SUPPORT_TEXT.general],
    [CONTACT.bugs, SUPPORT_TEXT.bugs],
  ];
  return (
    <Section title="Contact" note={SUPPORT_TEXT.contactNote}>
      <ul className="settings-rows">
        {rows.map(([address, what]) => (
          <li key={address} className="settings-row">
            <div className="stack">
              <Address text={address} />
              <span className="muted">{what}</span>
            </div>
            <CopyButton text={address} label={`Copy ${address}`} ms={2000} copy={copyText} />
            <button type="button" aria-label={`Write to ${address}`} onClick={() => write(address)}>
              Write…
            </button>
            {unsent?.address === address && (
              <p className="settings-note settings-note--alert settings-row__note" role="alert">
                {unsent.text}
              </p>
            )}
          </li>
        ))}
      </ul>
      <div className="row">
        <button type="button" className="link" onClick={() => void openExternal(SUPPORT_LINKS.site)}>
          tarnagent.invalid
        </button>
        <button type="button" className="link" onClick={() => void openExternal(SUPPORT_LINKS.privacy)}>
          Privacy
        </button>
        <button type="button" className="link" onClick={() => void openExternal(SUPPORT_LINKS.terms)}>
          Terms
        </button>
        <button type="button" className="link" onClick={() => void openExternal(SUPPORT_LINKS.risk)}>
          Risk disclosure
        </button>
      </div>
    </Section>
  );
}

function Diagnostics() {
  const version = useAppVersion((s) => s.version);
  const [preview, setPreview] = useState<DiagnosticPreview | null>(null);
  const [lastSaved, setLastSaved] = useWorkspace<string | null>(LAST_SAVED, null);
  const { busy, outcome, run } = useActions();
  const build = () =>
    run(async () => {
      const answer = await previewReport().catch((reason: unknown) => {
        throw failureText(reason);
      });
      const checked = verifiedPreview(answer);
      if (!checked) throw PREVIEW_UNVERIFIED;
      setPreview(checked);
      return null;
    });
  const save = (withMail: boolean) =>
    run(async () => {
      if (!preview) return null;
      let path: string | null;
      try {
        path = await exportReport(preview.id);
      } catch (reason) {
        throw `Could not save the file: ${failureText(reason)}`;
      }
      if (!path) return null;
      setLastSaved(path);
      setPreview(null);
      const file = fileNameOf(path);
      if (!withMail) return `Saved to ${file}.`;
      try {
        await openLink(mailto(CONTACT.bugs, `Bug report ${preview.ref} — Tarn Agent ${version}`, bugReportBody(preview.ref, file)));
      } catch {
        // The file is saved all the same: the save worked, so the note says
        // where it is and what to do, and nothing is raised as a failure.
        return savedWithoutDraft(path, CONTACT.bugs);
      }
      return `Saved — attach ${file} to the mail draft.`;
    });
  return (
    <Section title="Share app diagnostics" note={SUPPORT_TEXT.never}>
      <div className="row">
        <button type="button" disabled={busy} onClick={() => void build()}>
          Build diagnostic file…
        </button>
        {lastSaved && (
          <button
            type="button"
            onClick={() => void run(async () => (await revealReport(lastSaved), null))}
          >
            Show saved file
          </button>
        )}
      </div>
      <OutcomeNote outcome={outcome} />
      {preview && (
        <Dialog title={SUPPORT_TEXT.previewTitle} onClose={() => setPreview(null)} wide>
          <p>{SUPPORT_TEXT.previewLead}</p>
          <dl className="facts">
            <dt>REF</dt>
            <dd className="mono">{preview.ref}</dd>
            <dt>SIZE</dt>
            <dd>{byteCount(preview.bytes)}</dd>
          </dl>
          <p className="muted">
            {preview.app_events} app events · {preview.core_lines} core lines
          </p>
          <pre className="diagnostic-text" tabIndex={0} aria-label="Diagnostic text">
            {preview.text}
          </pre>
          <div className="row row--spread">
            <button type="button" onClick={() => setPreview(null)}>
              Close
            </button>
            <CopyButton text={preview.text} ms={2000} copy={copyText} />
            <button type="button" disabled={busy} onClick={() => void save(false)}>
              Save file…
            </button>
            <button type="button" className="button--primary" disabled={busy} onClick={() => void save(true)}>
              Save &amp; write to support…
            </button>
          </div>
        </Dialog>
      )}
    </Section>
  );
}

function About() {
  const version = useAppVersion((s) => s.version);
  const conn = useUi((s) => s.conn);
  const coreState = useUi((s) => s.coreState);
  const lastError = useUi((s) => s.lastError);
  const core = useCoreState().data;
  const status =
    conn === "connected"
      ? `connected · uptime ${Math.floor(core?.uptime_s ?? 0)}s`
      : conn === "connecting"
        ? "starting…"
        : coreState === "restart-exhausted"
          ? "gave up restarting"
          : (lastError ?? "offline");
  return (
    <Section title="About this build">
      <dl className="facts">
        <dt>App</dt>
        <dd>{version}</dd>
        <dt>Local core</dt>
        <dd>{conn === "connected" ? (core?.version ?? "—") : "not running"}</dd>
        <dt>Mode</dt>
        <dd>{(core?.mode ?? "research").toUpperCase()}</dd>
        <dt>Caps locked</dt>
        <dd>{core?.caps_locked ? "yes" : "no"}</dd>
        <dt>Update feed</dt>
        <dd>checks on launch · installs when you choose</dd>
        <dt>Core status</dt>
        <dd data-testid="core-status">{status}</dd>
      </dl>
      <div className="row">
        <button type="button" onClick={() => void updateNotice.check(true)}>
          Check for Updates…
        </button>
        <button
          type="button"
          onClick={() =>
            void import("../setupChunk").then((m) => {
              m.requestSetupRerun();
              ui().setPhase("setup");
            })
          }
        >
          Re-run Setup
        </button>
        {conn === "disconnected" && (
          <button type="button" onClick={() => void restartEngine(shellDeps, restartCore)}>
            Restart Core
          </button>
        )}
      </div>
    </Section>
  );
}

const BILLS: [string, string][] = [
  ["Research model", "your LLM provider — chat and dossiers"],
  ["Fundamentals", "IndianAPI / Genka — P/E, statements, history"],
  ["News APIs", "Marketaux / Alpha Vantage / Currents — optional"],
  ["Brokers", "your exchange — commissions on trades you place yourself"],
];

export function SupportPane() {
  return (
    <div className="pane">
      <Contact />
      <Diagnostics />
      <About />
      <Section title="Who bills you" note={SUPPORT_TEXT.billsNote}>
        <dl className="facts">
          {BILLS.map(([what, who]) => (
            <div key={what} className="facts__pair">
              <dt>{what}</dt>
              <dd>{who}</dd>
            </div>
          ))}
        </dl>
      </Section>
    </div>
  );
}
