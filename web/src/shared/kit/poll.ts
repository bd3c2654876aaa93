// Periodic reads of a shown surface. A poller reads at once when it starts,
// then again `intervalMs` after each read has finished, so two reads of one
// poller never overlap, not even across a stop and a quick restart; stopping
// it drops the timer (a read in flight finishes on its own). Timers come from
// the page clock, so fake timers drive it in tests.
import { useEffect, useRef } from "react";
import { useUi } from "../../shell/store";

export interface Poller {
  start(): void;
  stop(): void;
  /** Reads now (unless a read is in flight) and restarts the interval. */
  poke(): void;
  readonly running: boolean;
}

export function createPoller(
  read: () => Promise<unknown>,
  intervalMs: number,
  options: { immediate?: boolean } = {},
): Poller {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let inFlight = false;
  let active = false;
  let epoch = 0;

  const schedule = (delay: number) => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(tick, delay);
  };
  const tick = () => {
    timer = null;
    if (!active || inFlight) return;
    inFlight = true;
    const mine = epoch;
    void Promise.resolve()
      .then(read)
      .catch(() => {})
      .finally(() => {
        inFlight = false;
        if (!active) return;
        // Restarted while this read ran: the start's own read was skipped.
        if (mine === epoch) schedule(intervalMs);
        else if (timer === null) tick();
      });
  };
  return {
    start() {
      if (active) return;
      active = true;
      epoch += 1;
      if (options.immediate === false) schedule(intervalMs);
      else tick();
    },
    stop() {
      active = false;
      epoch += 1;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
    poke() {
      if (!active || inFlight) return;
      if (timer !== null) clearTimeout(timer);
      tick();
    },
    get running() {
      return active;
    },
  };
}

/**
 * Runs `read` every `intervalMs` while `shown` is true and the core is
 * connected; it stops when either turns false and reads at once when both
 * are true again.
 */
export function usePoll(read: () => Promise<unknown>, intervalMs: number, shown: boolean): void {
  const connected = useUi((s) => s.conn === "connected");
  const readRef = useRef(read);
  readRef.current = read;
  const active = shown && connected;
  useEffect(() => {
    if (!active) return;
    const poller = createPoller(() => readRef.current(), intervalMs);
    poller.start();
    return () => poller.stop();
  }, [active, intervalMs]);
}
