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
