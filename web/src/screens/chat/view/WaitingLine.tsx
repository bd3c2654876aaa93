// The line under the transcript while an answer is awaited: what the app is
// doing, how long it has waited, and a way to stop.
import { useIsFetching } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useUi } from "../../../shell/store";
import { chipModel, countsAsActivity } from "../../../status/chip";
import { THINKING } from "../texts";

/** The chip's headline, or "Thinking" when it reads "Ready". */
function useWaitingHeadline(): string {
  const fields = useUi((s) => s);
  const newsFetching = useIsFetching({ predicate: (q) => countsAsActivity(q, ["news", "wire"]) }) > 0;
  const portfolioFetching = useIsFetching({ predicate: (q) => countsAsActivity(q, ["portfolio"]) }) > 0;
  const headline = chipModel({ ...fields, newsFetching, portfolioFetching }).headline;
  return headline === "Ready" ? THINKING : headline;
}

export function WaitingLine({ sentAt, concern, onStop }: { sentAt: number; concern: string | null; onStop(): void }) {
  const headline = useWaitingHeadline();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const seconds = Math.max(0, Math.floor((now - sentAt) / 1000));
  return (
    <div className="chat-waiting" role="status">
      <span className="chat-waiting__dot" aria-hidden="true" />
      <span>{headline}</span>
      <span className="chat-waiting__clock">{`${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`}</span>
      <button type="button" onClick={onStop}>
        Stop
      </button>
      {concern && <span className="muted chat-waiting__concern">{concern}</span>}
    </div>
  );
}
