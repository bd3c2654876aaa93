// One action in flight per button. A state flag alone lets a double click
// through: both clicks run before React draws the disabled button, so the
// guard is a ref, and the state only draws it.
import { useCallback, useRef, useState } from "react";

/**
 * `[running, once]`: `once(work)` runs `work` unless an earlier call has not
 * settled yet (then it answers undefined at once without running it).
 */
export function useInFlight(): [boolean, <T>(work: () => Promise<T>) => Promise<T | undefined>] {
  const held = useRef(false);
  const [running, setRunning] = useState(false);
  const once = useCallback(async <T,>(work: () => Promise<T>): Promise<T | undefined> => {
    if (held.current) return undefined;
    held.current = true;
    setRunning(true);
    try {
      return await work();
    } finally {
      held.current = false;
      setRunning(false);
    }
  }, []);
  return [running, once];
}
