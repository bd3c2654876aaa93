// The polite live region for screen readers: emptied, then written 30 ms
// later, so that a repeated text is read again.
export const LIVE_REGION_ID = "aria-live-region";

let pending: ReturnType<typeof setTimeout> | null = null;

export function announce(text: string): void {
  const region = document.getElementById(LIVE_REGION_ID);
  if (!region) return;
  region.textContent = "";
  if (pending) clearTimeout(pending);
  pending = setTimeout(() => {
    pending = null;
    region.textContent = text;
  }, 30);
}
