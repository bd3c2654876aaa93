// The account footer at the foot of the chat tab's side column: who is
// signed in, and the account menu.
import { shortcut } from "./platform";
import { updateNotice } from "./runtime";
import { type SettingsPane, ui, useUi } from "./store";
import { useIdentity } from "../shared/identity";
import { useMenu } from "../shared/menu";

const openSettings = (pane: SettingsPane | null) => {
  if (pane) ui().setSettingsPane(pane);
  ui().select("settings");
};

export function AccountFooter() {
  const identity = useIdentity();
  const signingOut = useUi((s) => s.signingOut);
  const menu = useMenu();
  const choose = (run: () => void) => () => {
    menu.close();
    run();
  };
  return (
    <div ref={menu.root} className="account-footer" onBlur={menu.onBlur}>
      <button
        ref={menu.button}
        type="button"
        className="account-footer__who"
        data-tip="Account, settings and sign-out"
        aria-haspopup="menu"
        aria-expanded={menu.open}
        onClick={menu.toggle}
      >
        <span className="avatar" aria-hidden="true">
          {identity?.initials ?? "?"}
        </span>
        <span className="account-footer__text">
          <strong>{identity?.name ?? "Not signed in"}</strong>
          <span className="muted">{identity ? (identity.email ?? identity.provider) : "Connect an account"}</span>
        </span>
      </button>
      <button type="button" data-tip={`Settings (${shortcut(",")})`} onClick={() => openSettings(null)}>
        Settings
      </button>
      {menu.open && (
        <div
          ref={menu.list}
          className="account-menu"
          role="menu"
          aria-label="Account menu"
        >
          <p className="account-menu__who">
            <strong>{identity?.name ?? "Not signed in"}</strong>
            <span className="muted">
              {identity ? "Signed in" : "Signed out"} · {identity?.provider ?? "Account"}
            </span>
          </p>
          <button type="button" role="menuitem" onClick={choose(() => openSettings("account"))}>
            Account…
          </button>
          <button type="button" role="menuitem" onClick={choose(() => openSettings(null))}>
            Settings… <kbd>{shortcut(",")}</kbd>
          </button>
          <button type="button" role="menuitem" onClick={choose(() => openSettings("plugins"))}>
            Plugins…
          </button>
          <button type="button" role="menuitem" onClick={choose(() => void updateNotice.check(true))}>
            Check for Updates… <kbd>{shortcut("U")}</kbd>
          </button>
          <button
            type="button"
            role="menuitem"
            disabled={signingOut || !identity}
            onClick={choose(() => void import("../screens/settings/api/leaving").then((m) => m.signOutNow()))}
          >
            Sign Out
          </button>
        </div>
      )}
    </div>
  );
}
