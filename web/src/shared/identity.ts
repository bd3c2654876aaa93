// The names settings and the account footer show for the signed-in person.
// Kept small: the footer is drawn by the shell itself.
import { APPLE_RELAY_DOMAIN } from "../config/product";
import { type Session, useUi } from "../shell/store";

export const FALLBACK_NAME = "Operator";

/** The name shown for an e-mail: its local part in words, or "Operator" when that says nothing. */
export function displayNameFromEmail(email: string): string {
  const at = email.lastIndexOf("@");
  const local = at < 0 ? email : email.slice(0, at);
  const domain = at < 0 ? "" : email.slice(at + 1);
  if (local.trim() === "" || domain.trim().toLowerCase() === APPLE_RELAY_DOMAIN) return FALLBACK_NAME;
  const words = local.replace(/[._-]/g, " ").split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return FALLBACK_NAME;
  return words.map((w) => w.charAt(0).toUpperCase() + w.slice(1).toLowerCase()).join(" ");
}

export function initialsOf(name: string): string {
  const words = name.split(/\s+/).filter((w) => w !== "");
  const letters = words.slice(0, 2).map((w) => Array.from(w)[0] ?? "").join("");
  return letters === "" ? "?" : letters.toUpperCase();
}

export function providerLabel(provider: string | null | undefined): string {
  switch (provider) {
    case "google":
      return "Google";
    case "apple":
      return "Apple";
    case "email":
      return "Email";
    default:
      return "Account";
  }
}


export interface Identity {
  name: string;
  email: string | null;
  provider: string;
  initials: string;
}

/** The signed-in identity: the display name kept on this computer, else one made from the e-mail. */
export function identityOf(session: Session | null, override: string | null): Identity | null {
  if (!session) return null;
  const name = override ?? displayNameFromEmail(session.email);
  return { name, email: session.email || null, provider: providerLabel(session.provider), initials: initialsOf(name) };
}

export function useIdentity(): Identity | null {
  const session = useUi((s) => s.session);
  const override = useUi((s) => s.displayNameOverride);
  return identityOf(session, override);
}
