// A notice that answers a button is read where the user looks: when it
// appears or says something new, it scrolls itself into view (the least
// scroll that shows it; none when it is already shown).
import { useEffect, useRef } from "react";

/** A ref for the notice; `said` is what it shows, null or empty when nothing. */
export function useShownWhenSaid<T extends HTMLElement>(said: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (said === null || said === undefined || said === "") return;
    // jsdom draws nothing and has no scrollIntoView.
    ref.current?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [said]);
  return ref;
}
