// Something the shell animates out stays drawn for its leaving animation after
// it was taken away: at once gone when the user prefers reduced motion, since
// no animation runs then.
import { useEffect, useState } from "react";

const reducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

/** Whether to draw a thing that is `present`, or left less than `ms` ago. */
export function useLingering(present: boolean, ms: number): boolean {
  const [was, setWas] = useState(present);
  const [lingering, setLingering] = useState(false);
  if (present !== was) {
    setWas(present);
    setLingering(!present && !reducedMotion());
  }
  useEffect(() => {
    if (!lingering) return;
    const timer = setTimeout(() => setLingering(false), ms);
    return () => clearTimeout(timer);
  }, [lingering, ms]);
  return present || lingering;
}
