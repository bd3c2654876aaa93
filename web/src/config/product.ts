// The product's own web pages. Their hosts stay under ".invalid" until a
// deployment sets them, so nothing here reaches a real site by accident.
export const PRODUCT_PAGES = {
  privacy: "https://tarnagent.invalid/privacy",
  terms: "https://tarnagent.invalid/terms",
  releases: "https://tarnagent.invalid/releases",
  support: "https://tarnagent.invalid/support/linux-without-fuse",
  contact: "https://tarnagent.invalid/contact",
} as const;

/** An address without its scheme, as shown in running text. */
export const withoutScheme = (address: string): string => address.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");

/** Apple's private e-mail relay: an address there says nothing about the person's name. */
export const APPLE_RELAY_DOMAIN = "privaterelay.appleid.com";

/** The two addresses a person reads, for support. */
export const CONTACT = {
  general: "hello@tarnagent.invalid",
  bugs: "bugs@tarnagent.invalid",
} as const;

/** The product's site and its policy pages shown under support. */
export const SUPPORT_LINKS = {
  site: "https://tarnagent.invalid/",
  privacy: PRODUCT_PAGES.privacy,
  terms: PRODUCT_PAGES.terms,
  risk: "https://tarnagent.invalid/risk",
} as const;

/** Outside parties' key pages that settings links to. */
export const KEY_PAGES = {
  gemini: "https://aistudio.google.com/apikey",
  kite: "https://developers.kite.trade/apps",
} as const;

/** The Gemini key format's prefix, shown in hints. */
export const GEMINI_KEY_PREFIX = "AIza";

/**
 * The public domains of the securities regulator and the two stock exchanges:
 * an offering link on one of them, or on a subdomain of one, is an official record.
 */
export const OFFICIAL_OFFERING_DOMAINS: readonly string[] = ["sebi.gov.in", "nseindia.com", "bseindia.com"];
