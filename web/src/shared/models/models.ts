// The model last chosen per provider, kept in local storage and read field by
// field: an entry that is not text is dropped.
import type { Provider } from "./catalogue";
import { PROVIDERS } from "./catalogue";

export const MODELS_KEY = "tarnagent.llm.modelByProvider";
const MAX_SEEDED = 160;

export function readRemembered(): Record<string, string> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(localStorage.getItem(MODELS_KEY) ?? "{}");
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
  const out: Record<string, string> = {};
  for (const [provider, model] of Object.entries(parsed)) if (typeof model === "string") out[provider] = model;
  return out;
}

export function remember(provider: string, model: string): void {
  localStorage.setItem(MODELS_KEY, JSON.stringify({ ...readRemembered(), [provider]: model }));
}

/** The model to offer first: the remembered one when the provider offers it, else its default. */
export function modelFor(provider: Provider, remembered = readRemembered()): string {
  const kept = remembered[provider.id];
  return kept !== undefined && provider.models.includes(kept) ? kept : provider.defaultModel;
}

/** Adds, for catalogue providers without a remembered model, the earlier edition's non-blank choice. */
export function seedRemembered(fromEarlier: Record<string, unknown>): void {
  const current = readRemembered();
  const next = { ...current };
  for (const provider of PROVIDERS) {
    const model = fromEarlier[provider.id];
    if (current[provider.id] !== undefined || typeof model !== "string") continue;
    const trimmed = model.trim();
    if (trimmed !== "" && trimmed.length <= MAX_SEEDED) next[provider.id] = trimmed;
  }
  localStorage.setItem(MODELS_KEY, JSON.stringify(next));
}
