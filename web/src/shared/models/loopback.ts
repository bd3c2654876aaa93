// The local provider's address must stay on this computer. The text is read
// with the page's URL parser and the address saved is the parser's own form,
// so the core reads exactly the host this check saw.
export const LOOPBACK_ONLY = "Loopback only — 127.0.0.1, localhost, or ::1. No LAN, no .local.";

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]", "::1"]);

/** The address to save, or null when the text is not a plain loopback address. */
export function checkLoopback(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "") return null;
  // An empty "?" or "#" leaves search and hash empty; they are still not a plain address.
  if (/[?#]/.test(text)) return null;
  if (!LOOPBACK_HOSTS.has(url.hostname.toLowerCase())) return null;
  const serialised = url.href;
  return serialised.endsWith("/") ? serialised.slice(0, -1) : serialised;
}
