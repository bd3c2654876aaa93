// Scroll positions of the scrolling columns, kept in memory (never saved)
// under "<sessionGeneration>:<column id>" and put back when a column is shown
// again. A sign-out moves the generation on, so positions of the earlier
// period are neither restored nor kept.
import { useEffect, useRef } from "react";
import { ui } from "./store";

const positions = new Map<string, number>();

function memoryKey(column: string): string {
  const generation = ui().sessionGeneration;
  const prefix = `${generation}:`;
  for (const key of positions.keys()) if (!key.startsWith(prefix)) positions.delete(key);
  return prefix + column;
}

export function rememberScroll(column: string, top: number): void {
  if (!Number.isFinite(top)) return;
  positions.set(memoryKey(column), top);
}

export function recalledScroll(column: string): number | null {
  return positions.get(memoryKey(column)) ?? null;
}

// Binds a scrolling element to `column`: its position is noted on every
// scroll and restored each time `shown` turns true (also on mount, so a
// column created anew in the same period starts where it was left).
export function useScrollMemory<E extends HTMLElement>(column: string, shown: boolean) {
  const ref = useRef<E>(null);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const note = () => rememberScroll(column, element.scrollTop);
    element.addEventListener("scroll", note, { passive: true });
    return () => element.removeEventListener("scroll", note);
  }, [column]);
  useEffect(() => {
    const element = ref.current;
    if (!element || !shown) return;
    const top = recalledScroll(column);
    if (top !== null) element.scrollTop = top;
  }, [column, shown]);
  return ref;
}
