// Addresses that came from the core or a third party are shown as links and
// opened only when they pass `safeLink`; they open in the user's browser
// through the host's `open_external`, never inside the page.
import { invoke } from "../host/host";

export interface SafeLinkOptions {
  /** Rewrites an "http:" address to "https:" instead of refusing it. */
  upgradeHttp?: boolean;
  /** Refuses addresses of this computer and of private or link-local networks. */
  refuseLocal?: boolean;
}

// IPv4 ranges that lead to this computer or a private network: loopback,
// "this network", private, link-local and carrier-grade NAT.
const LOCAL_V4: readonly [number, number][] = [
  [0x7f000000, 8],
  [0x00000000, 8],
  [0x0a000000, 8],
  [0xac100000, 12],
  [0xc0a80000, 16],
  [0xa9fe0000, 16],
  [0x64400000, 10],
];

const v4Local = (address: number): boolean =>
  LOCAL_V4.some(([base, bits]) => (address >>> (32 - bits)) === (base >>> (32 - bits)));

function parseV4(host: string): number | null {
  const parts = host.split(".");
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return null;
  return parts.reduce((acc, p) => acc * 256 + Number(p), 0);
}

/** The eight 16-bit groups of an IPv6 address as the URL parser writes it (hex, "::" compressed), or null. */
function parseV6(host: string): number[] | null {
  const halves = host.split("::");
  if (halves.length > 2) return null;
  const read = (part: string) => (part === "" ? [] : part.split(":").map((g) => (/^[0-9a-f]{1,4}$/.test(g) ? parseInt(g, 16) : NaN)));
  const head = read(halves[0] ?? "");
  const rest = halves.length === 2 ? read(halves[1] ?? "") : [];
  const known = head.length + rest.length;
  if (known > 8 || (halves.length === 1 && known !== 8)) return null;
  const groups = [...head, ...new Array<number>(8 - known).fill(0), ...rest];
  return groups.some((g) => Number.isNaN(g)) ? null : groups;
}

function v6Local(groups: number[]): boolean {
  const [a = 0, , , , , f = 0, g = 0, h = 0] = groups;
  const zeroTo = (n: number) => groups.slice(0, n).every((x) => x === 0);
  if (zeroTo(7) && (h === 1 || h === 0)) return true; // loopback and unspecified
  if ((a & 0xffc0) === 0xfe80) return true; // link-local
  if ((a & 0xfe00) === 0xfc00) return true; // unique-local
  if (zeroTo(5) && f === 0xffff) return v4Local(((g << 16) | h) >>> 0); // IPv4-mapped
  return false;
}

/**
 * Whether a parsed URL's host is this computer or a local network: the
 * names "localhost", "*.localhost" and "*.local", the local IPv4 and IPv6
 * ranges (and IPv4 written inside IPv6), and a host written as digits alone
 * (which the address parser reads as a number).
 */
export function isLocalHost(url: URL, written: string): boolean {
  const host = url.hostname.toLowerCase().replace(/\.$/, "");
  if (host === "localhost" || host.endsWith(".localhost") || host.endsWith(".local")) return true;
  const authority = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?([^/?#:]*)/i.exec(written.trim());
  if (authority && /^\d+$/.test(authority[1] ?? "")) return true;
  if (host.startsWith("[") && host.endsWith("]")) {
    const groups = parseV6(host.slice(1, -1));
    return groups === null || v6Local(groups);
  }
  const v4 = parseV4(host);
  return v4 !== null && v4Local(v4);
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
  if (options.refuseLocal && isLocalHost(url, text)) return null;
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
