// A list that builds only the rows in view (plus a few beyond each edge),
// measuring each drawn row so the spacing converges on the real heights.
import { type ReactNode, useCallback, useLayoutEffect, useRef, useState } from "react";
import { windowRange } from "./windowing";
import "./windowed.css";

export interface WindowedListProps<T> {
  items: readonly T[];
  keyOf(item: T): string;
  renderItem(item: T, index: number): ReactNode;
  estimate: number;
  label: string;
  className?: string;
  overscan?: number;
}

export function WindowedList<T>({ items, keyOf, renderItem, estimate, label, className, overscan }: WindowedListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(600);
  const measured = useRef(new Map<number, number>());
  const [, setMeasureTick] = useState(0);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const read = () => setViewport(el.clientHeight || 600);
    read();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(read);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // Heights belong to positions; a changed list starts from the estimate.
  const identity = items.map(keyOf).join("\n");
  useLayoutEffect(() => {
    measured.current = new Map();
  }, [identity]);

  const range = windowRange({ count: items.length, scrollTop, viewport, estimate, measured: measured.current, overscan });

  const measure = useCallback((index: number, el: HTMLElement | null) => {
    if (!el) return;
    const h = el.getBoundingClientRect().height;
    if (h > 0 && measured.current.get(index) !== h) {
      measured.current.set(index, h);
      setMeasureTick((t) => t + 1);
    }
  }, []);

  const rows: ReactNode[] = [];
  for (let i = range.start; i < range.end; i++) {
    const item = items[i] as T;
    rows.push(
      <div key={keyOf(item)} role="listitem" ref={(el) => measure(i, el)} data-index={i}>
        {renderItem(item, i)}
      </div>,
    );
  }
  return (
    <div
      ref={scroller}
      className={className ? `windowed ${className}` : "windowed"}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <div role="list" aria-label={label} style={{ paddingTop: range.before, paddingBottom: range.after }}>
        {rows}
      </div>
    </div>
  );
}
