// How wide the ledger is, and so how many columns it can show.
import { useEffect, useRef, useState } from "react";
import { useUi } from "../../shell/store";
import { type Density, densityFor } from "./model";

/** The ledger's width, observed, against the thresholds × zoom. */
export function useDensity(): [React.RefObject<HTMLDivElement | null>, Density] {
  const ref = useRef<HTMLDivElement>(null);
  const zoom = useUi((s) => s.zoom);
  const [width, setWidth] = useState(1200);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    setWidth(el.clientWidth);
    return () => observer.disconnect();
  }, []);
  return [ref, densityFor(width, zoom)];
}
