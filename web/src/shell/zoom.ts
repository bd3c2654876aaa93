// Interface zoom: one decimal from 0.8 to 2.0, applied as the root variable
// "--zoom" that the style sheet scales its layout by (a reflow, not a bitmap
// scale; the web view's own zoom keys are off).
export const ZOOM_MIN = 0.8;
export const ZOOM_MAX = 2.0;
export const ZOOM_STEP = 0.1;

/** Any stored or computed zoom: rounded to one decimal and clamped; not a finite number → 1. */
export function normalizeZoom(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 1;
  const rounded = Math.round(value * 10) / 10;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, rounded));
}

/** One step in (+1) or out (-1) from a possibly unrounded value (1.95 in → 2.0). */
export function stepZoom(value: number, direction: 1 | -1): number {
  return normalizeZoom(normalizeZoom(value) + direction * ZOOM_STEP);
}

export function applyZoom(zoom: number, root: HTMLElement = document.documentElement): void {
  root.style.setProperty("--zoom", String(normalizeZoom(zoom)));
}
