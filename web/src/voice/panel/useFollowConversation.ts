// The conversation's scroller follows each new turn while the user reads at
// its foot: the newest turn comes into view whole, from its question down to
// its last line, when it fits. A turn taller than the view shows its last
// line (what was done, a pending confirmation) at the view's foot, unless its
// answer alone is taller than the view: a long answer is read from its
// question down. Once the user scrolls up to read, it stays where they
// put it until they scroll back down. A change of size (the interface zoom,
// the window, a caption's text wrapping anew) places it again the same way,
// so the newest turn stays in view after a reflow.
import { type DependencyList, useCallback, useEffect, useLayoutEffect, useRef } from "react";

const SLACK = 2;
const ABOVE_QUESTION = 8;

export function useFollowConversation(changes: DependencyList, confirmationPending: boolean) {
  const ref = useRef<HTMLDivElement>(null);
  // Where this hook last put the scroller, and whether the user has left it.
  const placed = useRef(0);
  const following = useRef(true);
  const pending = useRef(confirmationPending);
  pending.current = confirmationPending;

  const onScroll = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const foot = el.scrollHeight - el.clientHeight;
    // Our own placement (or the browser clamping it after a resize) reads as
    // still following; only a move above it is the user reading back.
    following.current = el.scrollTop >= Math.min(placed.current, foot) - SLACK || el.scrollTop >= foot - SLACK;
  }, []);

  const place = useCallback(() => {
    const el = ref.current;
    if (!el || !following.current) return;
    const foot = Math.max(0, el.scrollHeight - el.clientHeight);
    let top = foot;
    const question = [...el.querySelectorAll(".voice-caption--user")].at(-1);
    if (question && !pending.current) {
      const at = question.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop - ABOVE_QUESTION;
      const answer = [...el.querySelectorAll(".voice-caption--assistant")].at(-1);
      const long = answer !== undefined && question.compareDocumentPosition(answer) & Node.DOCUMENT_POSITION_FOLLOWING && answer.getBoundingClientRect().height > el.clientHeight;
      // Whole when it fits (the question at the top); else its foot, unless its answer is long.
      if (at >= foot || long) top = Math.min(foot, Math.max(0, Math.round(at)));
    }
    placed.current = top;
    el.scrollTop = top;
  }, []);

  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(place, changes);

  // The scroller's box and each of its parts: any of them changing size is a reflow.
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => place());
    watch.observe(el);
    for (const part of el.children) watch.observe(part);
    return () => watch.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, changes);

  return { ref, onScroll };
}
