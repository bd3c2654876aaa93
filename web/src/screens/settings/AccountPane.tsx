// The account pane: who is signed in, what lives where on this computer, and
// leaving (sign-out and account deletion).
import { useState } from "react";
import { Unit } from "../../shared/kit/Unit";
import { PRODUCT_PAGES } from "../../config/product";
import { deleteAccount, revealDataFolder, useBrokerInventory } from "./api/account";
import { THIS_MACHINE } from "../../shell/platform";
import { ui, useUi } from "../../shell/store";
import { useAppVersion } from "../../shell/version";
import { failureText } from "../../shared/schemas";
import { openExternal } from "../../shared/external";
import { copyText } from "../../shell/clipboard";
import { useIdentity } from "../../shared/identity";
import { leaveLocally, signOutNow } from "./api/leaving";
import { CredentialsFileNotes } from "../../shared/CredentialsFileNotes";
import { Address } from "../../shared/kit/Address";
import { FitTable } from "../../shared/kit/FitTable";
import { CopyButton, Dialog, DialogButtons, ErrorText, Section } from "../../shared/parts";
import { useAuthState, useBootstrap } from "./api/reads";
import { SERVER_DELETED_PREFIX, brokerKeysRow, deleteConfirmed, formatDay } from "./rules";

const M = THIS_MACHINE;
const ACCOUNT_TEXT = {
  free: `Free, with no paid tier and no usage limit. The display name is kept on ${M} only. `,
  why: "Your e-mail lets a person answer your support mail; research, holdings and keys are never sent to the account server.",
  notSignedIn: `Connecting an account is what lets us answer a support mail from you. Nothing about your research leaves ${M}. `,
  privacyNote: "Read off this machine at render time — not claimed.",
  leavingNote: `Signing out stops the local core. Your research, holdings and keys stay on ${M} either way.`,
  deleteBody: `This removes the server record and revokes Sign in with Apple when Apple was the provider. Research, holdings, and keys stay on ${M}. If deletion fails, you stay signed in.`,
} as const;

function DisplayName({ name }: { name: string }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(name);
  const save = () => {
    ui().setDisplayName(draft);
    setEditing(false);
  };
  if (!editing) {
    return (
      <div className="row">
        <h3 className="account__name">{name}</h3>
        <button
          type="button"
          aria-label="Edit display name"
          data-tip={`Rename — stored on ${M} only`}
          onClick={() => {
            setDraft(name);
            setEditing(true);
          }}
        >
          ✎
        </button>
      </div>
    );
  }
  return (
    <div className="row">
      <input
        aria-label="Display name"
        value={draft}
        autoFocus
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") save();
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            setEditing(false);
          }
        }}
      />
      <button type="button" onClick={save}>
        Save
      </button>
      <button type="button" onClick={() => setEditing(false)}>
        Cancel
      </button>
    </div>
  );
}

function Identity() {
  const identity = useIdentity();
  const boot = useBootstrap().data;
  const auth = useAuthState().data;
  const version = useAppVersion((s) => s.version);
  if (!identity) {
    return (
      <Section title="Not signed in">
        <p>{ACCOUNT_TEXT.notSignedIn}</p>
      </Section>
    );
  }
  const host = boot?.platform?.hostname || "Linux";
  const arch = boot?.platform?.arch || "—";
  return (
    <Section title="Signed in" testId="account-identity">
      <div className="row account__identity">
        <span className="avatar avatar--large" aria-hidden="true">
          {identity.initials}
        </span>
        <div className="stack">
          <DisplayName name={identity.name} />
          <div className="row">
            <Address text={identity.email ?? "No address on file"} testId="account-email" />
            {identity.email && <CopyButton text={identity.email} label="Copy e-mail" ms={1500} copy={copyText} />}
          </div>
          <span className="badge">SIGNED IN · {identity.provider.toUpperCase()}</span>
        </div>
      </div>
      <dl className="facts">
        <dt>Signed in with</dt>
        <dd>{identity.provider}</dd>
        <dt>Connected since</dt>
        <dd data-testid="connected-since">{formatDay(boot?.account?.connected_since)}</dd>
        <dt>This computer</dt>
        <dd>
          {host} · {arch}
        </dd>
        <dt>App version</dt>
        <dd>{version}</dd>
      </dl>
      <p className="muted">
        {ACCOUNT_TEXT.free}
        <span data-tip={ACCOUNT_TEXT.why}>Why an account?</span>
      </p>
      {auth?.notice && (
        <p className="settings-notice" role="status">
          {auth.notice}
        </p>
      )}
    </Section>
  );
}

function Privacy() {
  const boot = useBootstrap().data;
  const vault = boot?.platform?.vault ?? null;
  const inventory = useBrokerInventory();
  const broker = brokerKeysRow(inventory.isError ? "failed" : (inventory.data ?? { connections: 0, cleanup_records: 0 }), vault);
  const v = vault || "the system vault";
  const rows: [string, string, string][] = [
    ["Broker keys", broker.where, inventory.isPending ? "…" : broker.state],
    ["Order credentials", "never requested, never loaded", "NONE"],
    ["LLM, Live & gateway keys", `${v} · handed to the core over loopback`, "VAULT"],
    ["Control API", "127.0.0.1 loopback", "TOKEN PER LAUNCH"],
    ["Telemetry", "no cloud copy of keys, holdings or research", "NONE"],
  ];
  return (
    <Section title={`Privacy on ${M}`} note={ACCOUNT_TEXT.privacyNote} testId="privacy">
      <FitTable className="privacy-table">
        <thead>
          <tr>
            <th>WHAT</th>
            <th>WHERE IT LIVES</th>
            <th>STATE</th>
          </tr>
        </thead>
        <tbody>
          {rows.map(([what, where, state]) => (
            <tr key={what}>
              <td>{what}</td>
              <td>{where}</td>
              <td className="mono">
                <Unit>{state}</Unit>
              </td>
            </tr>
          ))}
        </tbody>
      </FitTable>
      <CredentialsFileNotes file={boot?.platform?.credentials_file} />
      <div className="row row--spread">
        <span>
          Local data <Address text={boot?.platform?.data_root ?? "—"} />
        </span>
        <button type="button" onClick={() => void revealDataFolder().catch((r) => ui().setError(failureText(r)))}>
          Show in Files
        </button>
      </div>
    </Section>
  );
}

function DeleteDialog({ email, onClose }: { email: string; onClose(): void }) {
  const [typed, setTyped] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const remove = async () => {
    setRunning(true);
    setError(null);
    try {
      await deleteAccount();
      leaveLocally();
    } catch (reason) {
      const text = failureText(reason);
      if (text.startsWith(SERVER_DELETED_PREFIX)) {
        leaveLocally();
        ui().setError(text);
      } else {
        setError(text);
        setRunning(false);
      }
    }
  };
  return (
    <Dialog title="Delete account" onClose={onClose}>
      <p>{ACCOUNT_TEXT.deleteBody}</p>
      <label className="stack">
        Type your email to confirm
        <input value={typed} placeholder={email} onChange={(e) => setTyped(e.target.value)} disabled={running} />
      </label>
      <ErrorText text={error} />
      <DialogButtons onCancel={onClose}>
        <button type="button" className="button--danger" disabled={running || !deleteConfirmed(typed, email)} onClick={() => void remove()}>
          {running ? "Deleting…" : "Delete account"}
        </button>
      </DialogButtons>
    </Dialog>
  );
}

function Leaving() {
  const identity = useIdentity();
  const signingOut = useUi((s) => s.signingOut);
  const [deleting, setDeleting] = useState(false);
  if (!identity) return null;
  return (
    <Section title="Leaving" note={ACCOUNT_TEXT.leavingNote}>
      <div className="row">
        <button type="button" disabled={signingOut} onClick={() => void signOutNow()}>
          Sign Out
        </button>
        <button type="button" disabled={signingOut} onClick={() => setDeleting(true)}>
          Delete Account…
        </button>
        <button type="button" className="link" onClick={() => void openExternal(PRODUCT_PAGES.privacy)}>
          Privacy policy
        </button>
      </div>
      {deleting && <DeleteDialog email={identity.email ?? ""} onClose={() => setDeleting(false)} />}
    </Section>
  );
}

export function AccountPane() {
  return (
    <div className="pane">
      <Identity />
      <Privacy />
      <Leaving />
    </div>
  );
}
