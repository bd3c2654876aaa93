// Thumbnails fetched through the host, remembered for the page's life: a
// success cache bounded by count and by data-URL characters, and a failure
// cache of links never asked again. Both drop the least recently used entry
// first; the success cache keeps its last entry even when that one alone is
// over the size bound, so the thumbnail just fetched can still be shown.
//
// The host prepares only a few images at a time and answers the rest that
// it is busy; such a link is not broken, so it is asked again after a short
// wait, a few times, and never put in the failure cache. Each ask may reach
// the publisher, so a link nobody wants any more (thumbnails switched off,
// its views gone) is not asked again: its wait is cleared and it ends.
import { THUMBNAIL_BUSY } from "../../generated/texts";
import { invoke } from "../../host/host";

export const SUCCESS_ENTRIES = 120;
export const SUCCESS_CHARS = 64 * 1024 * 1024;
export const FAILURE_ENTRIES = 512;
/** Asks after a busy answer, and the first wait before one (doubled each time). */
export const BUSY_RETRIES = 5;
export const BUSY_FIRST_WAIT_MS = 500;

export class ThumbnailCache {
  private readonly hits = new Map<string, string>();
  private readonly misses = new Map<string, true>();
  private chars = 0;

  constructor(
    private readonly maxEntries = SUCCESS_ENTRIES,
    private readonly maxChars = SUCCESS_CHARS,
    private readonly maxFailures = FAILURE_ENTRIES,
  ) {}

  /** The stored data URL of a link, marking it recently used. */
  get(link: string): string | undefined {
    const found = this.hits.get(link);
    if (found === undefined) return undefined;
    this.hits.delete(link);
    this.hits.set(link, found);
    return found;
  }

  failed(link: string): boolean {
    if (!this.misses.has(link)) return false;
    this.misses.delete(link);
    this.misses.set(link, true);
    return true;
  }

  store(link: string, dataUrl: string): void {
    const before = this.hits.get(link);
    if (before !== undefined) {
      this.chars -= before.length;
      this.hits.delete(link);
    }
    this.hits.set(link, dataUrl);
    this.chars += dataUrl.length;
    while (this.hits.size > this.maxEntries || (this.chars > this.maxChars && this.hits.size > 1)) {
      const [oldest, value] = this.hits.entries().next().value as [string, string];
      this.hits.delete(oldest);
      this.chars -= value.length;
    }
  }

  fail(link: string): void {
    this.misses.delete(link);
    this.misses.set(link, true);
    while (this.misses.size > this.maxFailures) this.misses.delete(this.misses.keys().next().value as string);
  }

  get size(): { entries: number; chars: number; failures: number } {
    return { entries: this.hits.size, chars: this.chars, failures: this.misses.size };
  }
}

/** The page's caches. */
export const pageThumbnails = new ThumbnailCache();

// The wait before ask number `retry` (1-based) after a busy answer: doubled
// each time, stretched by up to a half at random so the links refused
// together do not all come back together.
function busyWait(retry: number): number {
  return BUSY_FIRST_WAIT_MS * 2 ** (retry - 1) * (1 + Math.random() / 2);
}

// Resolves after `ms`, or at once when `signal` is aborted (its timer cleared).
function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise<void>((resolve) => {
    if (signal?.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener("abort", done);
  });
}

/**
 * Asks the host for one link's thumbnail. Only an answer that is an image data
 * URL is kept; anything else counts as a failure, which is remembered. A busy
 * answer is asked again up to BUSY_RETRIES times; when the host stays busy the
 * answer is null but nothing is remembered, so a later view asks again. Once
 * `signal` is aborted nothing more is asked: a pending wait ends at once and
 * the answer is null, nothing remembered.
 */
export async function fetchThumbnail(
  link: string,
  cache: ThumbnailCache = pageThumbnails,
  signal?: AbortSignal,
): Promise<string | null> {
  for (let retry = 0; !signal?.aborted; retry++) {
    try {
      const answer = await invoke("news_thumbnail", { url: link });
      if (typeof answer === "string" && answer.startsWith("data:image/")) {
        cache.store(link, answer);
        return answer;
      }
    } catch (reason) {
      if (reason === THUMBNAIL_BUSY) {
        if (retry === BUSY_RETRIES) return null;
        await sleep(busyWait(retry + 1), signal);
        continue;
      }
      // Falls through to the failure cache: the monogram stands in.
    }
    cache.fail(link);
    return null;
  }
  return null;
}
