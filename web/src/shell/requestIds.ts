// Request ids the page creates for the host: microseconds since the epoch,
// strictly increasing within the page's life even when the clock stands still
// or is set back.
let last = 0;

export function nextRequestId(): number {
  last = Math.max(last + 1, Math.floor(Date.now() * 1000));
  return last;
}
