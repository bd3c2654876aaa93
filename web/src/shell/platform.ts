// The platform the page runs on, decided once from the navigator, and the
// words that depend on it.
export type Platform = "macos" | "windows" | "linux";

export function detectPlatform(platform: string, userAgent: string): Platform {
  const text = `${platform} ${userAgent}`;
  if (text.includes("Mac")) return "macos";
  if (text.includes("Win")) return "windows";
  return "linux";
}

export const PLATFORM: Platform =
  typeof navigator === "undefined" ? "linux" : detectPlatform(navigator.platform ?? "", navigator.userAgent ?? "");

/** The shortcut label of the primary modifier with a key, e.g. "Ctrl+U". */
export function shortcut(...keys: string[]): string {
  return ["Ctrl", ...keys].join("+");
}

export const THIS_MACHINE = "this computer";

/** The primary modifier: Ctrl, without Meta and not while AltGraph is held. */
export function primaryModifier(event: KeyboardEvent): boolean {
  return event.ctrlKey && !event.metaKey && !event.getModifierState?.("AltGraph");
}
