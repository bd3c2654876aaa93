// A badge or a short value (a status, a figure with its unit, a time with its
// zone, a change beside its sparkline) read as one unit: it stays on one
// line, and where its box is too narrow it is cut with an ellipsis and its
// whole text is its title, never broken between its words.
import { type ReactNode, useLayoutEffect, useRef } from "react";
import "./unit.css";

export function Unit({ className, children }: { className?: string; children: ReactNode }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    // The title only where the text is cut: a whole value needs no second copy.
    const title = () => {
      const cut = el.scrollWidth > el.clientWidth + 1;
      const whole = (el.textContent ?? "").trim().replace(/\s+/g, " ");
      if (cut && whole) el.title = whole;
      else el.removeAttribute("title");
    };
    title();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(title);
    watch.observe(el);
    return () => watch.disconnect();
  });
  return (
    <span ref={ref} className={className ? `unit ${className}` : "unit"}>
      {children}
    </span>
  );
}
