// The arithmetic of a windowed list: which rows of a long list to build for
// the part of it in view. Row heights are estimated until a row has been
// drawn and measured; offsets are sums of the known or estimated heights.

export interface WindowInput {
  count: number;
  /** The scroll offset of the list's viewport. */
  scrollTop: number;
  /** The viewport's height. */
  viewport: number;
  /** The height assumed for a row not yet measured. */
  estimate: number;
  /** Measured heights by row index. */
  measured?: ReadonlyMap<number, number>;
  /** Rows built beyond each edge of the view. */
  overscan?: number;
}

export interface WindowRange {
  /** First row built (inclusive). */
  start: number;
  /** Row after the last one built (exclusive). */
  end: number;
  /** Space above the first built row. */
  before: number;
  /** Space below the last built row. */
  after: number;
  /** The whole list's height. */
  total: number;
}

const heightOf = (i: number, input: WindowInput): number => {
  const h = input.measured?.get(i);
  return h !== undefined && Number.isFinite(h) && h >= 0 ? h : input.estimate;
};

export function windowRange(input: WindowInput): WindowRange {
  const count = Math.max(0, Math.floor(input.count));
  const overscan = Math.max(0, input.overscan ?? 4);
  const top = Math.max(0, input.scrollTop);
  const bottom = top + Math.max(0, input.viewport);
  let offset = 0;
  let first = -1;
  let last = -1;
  const offsets: number[] = new Array(count);
  for (let i = 0; i < count; i++) {
    offsets[i] = offset;
    const h = heightOf(i, input);
    if (first < 0 && offset + h > top) first = i;
    if (offset < bottom) last = i;
    offset += h;
  }
  const total = offset;
  if (count === 0) return { start: 0, end: 0, before: 0, after: 0, total: 0 };
  // Scrolled past the end (the list shrank): show the last rows.
  if (first < 0) first = count - 1;
  if (last < first) last = first;
  const start = Math.max(0, first - overscan);
  const end = Math.min(count, last + 1 + overscan);
  const before = offsets[start] ?? 0;
  const after = total - (end < count ? (offsets[end] ?? total) : total);
  return { start, end, before, after, total };
}
