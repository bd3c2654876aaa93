// A notice that answers a button is read where the user looks: when it
// appears or says something new, it scrolls itself into view (the least
// scroll that shows it; none when it is already shown).
import { useEffect, useRef } from "react";

const said = (v: unknown) => v !== null && v !== undefined && v !== "";

/** A ref for the notice; `said` is what it shows, null or empty when nothing. */
export function useShownWhenSaid<T extends HTMLElement>(saying: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (!said(saying)) return;
    // jsdom draws nothing and has no scrollIntoView.
    ref.current?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [saying]);
  return ref;
}

/**
 * A notice and the control that answers it (a failure and its Retry above
 * it): when the notice says something new, the least scroll that shows both;
 * where the window is too short for both, the notice wins. Until the user
 * scrolls, types or presses themselves, the two are shown again whenever
 * what holds them or the window changes size (a font arriving, a read
 * answering above them and pushing them down, the window fitted to the
 * screen); `moving` lists further changes that show them again.
 */
export function useShownTogetherWhenSaid<A extends HTMLElement, N extends HTMLElement>(saying: unknown, moving: readonly unknown[] = []) {
  const answer = useRef<A>(null);
  const notice = useRef<N>(null);
  useEffect(() => {
    const n = notice.current;
    if (!said(saying) || !n?.scrollIntoView) return;
    const nearest = { block: "nearest", inline: "nearest" } as const;
    const reveal = () => {
      n.scrollIntoView(nearest);
      const a = answer.current;
      if (!a) return;
      a.scrollIntoView(nearest);
      const r = n.getBoundingClientRect();
      if (r.bottom > window.innerHeight || r.top < 0) n.scrollIntoView(nearest);
    };
    reveal();
    let following = true;
    const leave = () => {
      following = false;
    };
    const again = () => following && reveal();
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(again);
    const holder = n.parentElement;
    if (holder) watch?.observe(holder);
    window.addEventListener("resize", again);
    const ways = ["wheel", "touchmove", "keydown", "pointerdown"] as const;
    for (const way of ways) window.addEventListener(way, leave, { capture: true, passive: true });
    return () => {
      watch?.disconnect();
      window.removeEventListener("resize", again);
      for (const way of ways) window.removeEventListener(way, leave, { capture: true });
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [saying, ...moving]);
  return { answer, notice };
}
