// The settings surface: the sidebar with the identity card, the search and
// the pane list, and one pane at a time with its footer. Escape inside
// settings first clears the search (and leaves it), then takes the focus out
// of another field, and only then lets the shell return to the workspace.
import { useEffect, useRef, useState } from "react";
import { modalHasFocus } from "../../shell/keys";
import { hasOpenLayer } from "../../shared/layers";
import { useScrollMemory } from "../../shell/scrollMemory";
import { type SettingsPane, ui, useUi } from "../../shell/store";
import { useAppVersion } from "../../shell/version";
import { AccountPane } from "./AccountPane";
import { ConnectionsPane } from "./ConnectionsPane";
import { ModelsPane } from "./ModelsPane";
import { PaneIcon } from "./PaneIcon";
import { PluginsPane } from "./PluginsPane";
import { PreferencesPane } from "./PreferencesPane";
import { SupportPane } from "./SupportPane";
import { type Identity, useIdentity } from "../../shared/identity";
import { useAuthState, useBootstrap, useCoreState, usePluginSummary, useSecretStatus } from "./api/reads";
import { type AccountState, type PaneStatus, accountState, matchingPanes, noMatchText, paneFooter, paneInfo, paneStatus } from "./rules";
import "../../shared/parts.css";

const PANE_VIEWS: Record<SettingsPane, () => React.ReactNode> = {
  account: () => <AccountPane />,
  models: () => <ModelsPane />,
  connections: () => <ConnectionsPane />,
  plugins: () => <PluginsPane />,
  preferences: () => <PreferencesPane />,
  support: () => <SupportPane />,
};

export const VOICE_KEY = ["VOICE_GEMINI_API_KEY"] as const;

function useAccountState(): AccountState {
  const auth = useAuthState().data;
  const session = useUi((s) => s.session);
  const signingOut = useUi((s) => s.signingOut);
  return accountState({ signoutPending: auth?.signout_pending === true, signingOut, hasSession: !!session });
}

function useStatuses(): (pane: SettingsPane) => PaneStatus | null {
  const account = useAccountState();
  const conn = useUi((s) => s.conn);
  const coreState = useUi((s) => s.coreState);
  const core = useCoreState().data;
  const plugins = usePluginSummary();
  const llm = core ? { keySet: core.llm.key_set, model: core.llm.model ?? null } : null;
  return (pane) => paneStatus(pane, { account, llm, plugins, conn, coreState });
}

function StatusTag({ status }: { status: PaneStatus | null }) {
  if (!status) return null;
  return (
    <span className={`pane-status pane-status--${status.tone}`}>
      {status.attention && <span className="pane-status__dot" aria-hidden="true" />}
      {status.text}
    </span>
  );
}

/** The card's two lines: who is signed in, a sign-out still to finish, or nobody. */
function cardLines(account: AccountState, identity: Identity | null): [string, string] {
  if (account === "pending") return ["Sign-out pending", "Finish signing out"];
  if (identity) return [identity.name, identity.email ?? "No address on file"];
  return ["Not signed in", "Connect an account"];
}

function IdentityCard() {
  const account = useAccountState();
  const identity = useIdentity();
  const [title, line] = cardLines(account, identity);
  return (
    <button type="button" className="identity-card" onClick={() => ui().setSettingsPane("account")}>
      <span className="avatar" aria-hidden="true">
        {account !== "pending" && identity ? identity.initials : "?"}
      </span>
      <span className="identity-card__text">
        <strong>{title}</strong>
        <span className="muted">{line}</span>
      </span>
    </button>
  );
}

function Footer({ pane }: { pane: SettingsPane }) {
  const vault = useBootstrap().data?.platform?.vault ?? null;
  const voice = useSecretStatus("voice", VOICE_KEY).data;
  const footer = paneFooter(pane, vault, voice?.VOICE_GEMINI_API_KEY?.present === true);
  if (!footer) return null;
  return (
    <footer className="pane-footer">
      <p>{footer.boundary}</p>
      <p className="pane-footer__provenance">{footer.provenance.toUpperCase()}</p>
    </footer>
  );
}

function PaneDetail({ pane }: { pane: SettingsPane }) {
  const scroller = useScrollMemory<HTMLDivElement>(`settings-${pane}`, true);
  const info = paneInfo(pane);
  return (
    <div ref={scroller} className="settings__detail" data-pane={pane}>
      <header className="settings__head">
        <PaneIcon pane={pane} />
        <div>
          <h2>{info.title}</h2>
          <p className="muted">{info.subtitle}</p>
        </div>
      </header>
      {PANE_VIEWS[pane]()}
      <Footer pane={pane} />
    </div>
  );
}

export function Settings() {
  const stored = useUi((s) => s.settingsPane);
  const pane: SettingsPane = stored ?? "account";
  const [query, setQuery] = useState("");
  const version = useAppVersion((s) => s.version);
  const statusOf = useStatuses();
  const root = useRef<HTMLElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const matches = matchingPanes(query);

  const queryRef = useRef(query);
  queryRef.current = query;
  useEffect(() => {
    // Capture phase: this runs before the shell's own Escape handling.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return;
      // A layer over settings (a dialog, a sheet, the palette) takes the key.
      if (ui().showPalette || modalHasFocus() || hasOpenLayer()) return;
      if (queryRef.current !== "") {
        // Clearing ends the search, so the field lets the focus go too: the
        // next Escape returns to the workspace rather than leaving the field.
        setQuery("");
        if (document.activeElement === search.current) search.current?.blur();
        e.preventDefault();
        return;
      }
      const active = document.activeElement as HTMLElement | null;
      if (active && root.current?.contains(active) && active.matches("input, textarea, select")) {
        active.blur();
        e.preventDefault();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <section ref={root} className="surface settings" aria-label="Settings" data-surface="settings">
      <nav className="settings__side" aria-label="Settings">
        <button
          type="button"
          className="settings__back"
          data-tip="Back to the workspace (Esc)"
          onClick={() => {
            setQuery("");
            ui().returnToWorkspace();
          }}
        >
          Back <kbd>esc</kbd>
        </button>
        <IdentityCard />
        <input
          ref={search}
          type="search"
          className="settings__search"
          aria-label="Search settings"
          placeholder="Search settings"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            const first = matches[0];
            if (e.key === "Enter" && first) {
              e.preventDefault();
              ui().setSettingsPane(first.id);
            }
          }}
        />
        {matches.length === 0 ? (
          <p className="muted settings__none">{noMatchText(query)}</p>
        ) : (
          <ul className="settings__panes">
            {matches.map((p) => (
              <li key={p.id}>
                <button
                  type="button"
                  aria-current={p.id === pane ? "page" : undefined}
                  onClick={() => ui().setSettingsPane(p.id)}
                >
                  <span>{p.title}</span>
                  <StatusTag status={statusOf(p.id)} />
                </button>
              </li>
            ))}
          </ul>
        )}
        <p className="settings__build">
          <img src="/logo.png" width={20} height={20} alt="" /> Tarn Agent <span className="mono">{version}</span>
        </p>
      </nav>
      <PaneDetail key={pane} pane={pane} />
    </section>
  );
}
