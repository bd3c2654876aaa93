// Addresses that came from the core or a third party are shown as links and
// opened only when they pass `safeLink`; they open in the user's browser
// through the host's `open_external`, never inside the page.
import { invoke } from "../host/host";

export interface SafeLinkOptions {
  /** Rewrites an "http:" address to "https:" instead of refusing it. */
  upgradeHttp?: boolean;
}

/**
 * The normalised https address of `raw`, or null when it is not one the page
 * may open: judged on the parsed URL, so look-alike spellings ("https:/x",
 * "https://user@host", an empty host) do not pass on their text.
 */
export function safeLink(raw: unknown, options: SafeLinkOptions = {}): string | null {
  if (typeof raw !== "string") return null;
  const text = raw.trim();
  if (text === "") return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol === "http:" && options.upgradeHttp) url.protocol = "https:";
  if (url.protocol !== "https:") return null;
  if (url.hostname === "" || url.username !== "" || url.password !== "") return null;
  return url.href;
}

/** The lower-cased host name of a safe link, its trailing dot removed; null when unsafe. */
export function safeLinkHost(raw: unknown, options: SafeLinkOptions = {}): string | null {
  const link = safeLink(raw, options);
  return link === null ? null : new URL(link).hostname.toLowerCase().replace(/\.$/, "");
}

/** Opens a safe link in the user's browser; an unsafe one is not opened. Answers whether it was sent. */
export function openSafeLink(raw: unknown, options: SafeLinkOptions = {}): boolean {
  const link = safeLink(raw, options);
  if (link === null) return false;
  invoke("open_external", { url: link }).catch(() => {});
  return true;
}
