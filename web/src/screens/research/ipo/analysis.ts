// The IPO analysis on the shared run engine: kind "ipo", the offering's name
// as the run's subject (the status chip shows it), ipo.state every 10 s, and a turn step that asks the core
// through a chat turn to continue the offering's dossier. A turn after which
// the dossier is gone, no longer open, or still on the same stage ends the
// analysis idle: the core had nothing more to file.
import type { QueryClient } from "@tanstack/react-query";
import { callChecked } from "../../../shell/bridge";
import { type RunEngine, type TurnStep, runEngineFor } from "../kit/runEngine";
import { ChatSendAnswer, IpoOpenAnswer, type IpoStateRead, ipoRefusalText } from "./answers";
import { DEFAULT_CURSOR } from "./model";
import { IPO_KEYS, readIpoState } from "./reads";

export const IPO_POLL_MS = 10_000;
export const CHAT_SESSION = "default";
export const OPEN_FAILED_TEXT = "The IPO could not be opened.";
export const IPO_BUSY_TEXT = "The core is still busy with another turn. Press Run Analysis again shortly.";
export const CHAT_FAILED_TEXT = "The IPO analysis turn failed.";

export const turnMessage = (name: string, offeringId: string): string =>
  `Continue the IPO research dossier for ${name} (offering_id ${offeringId}) from its current stage. Open it first if it does not exist yet. Do not start over.`;

const cursorOf = (read: IpoStateRead | undefined | null): string | null =>
  read?.dossier ? read.dossier.stage_cursor || DEFAULT_CURSOR : null;

/** Whether a state read after a turn ends the analysis: no dossier, not open, or the cursor stood still. */
export function endsAfterTurn(before: string | null, after: IpoStateRead): boolean {
  if (!after.dossier) return true;
  if ((after.dossier.status || "open") !== "open") return true;
  return cursorOf(after) === before;
}

/** The analysis engine of one offering by its id (made on first use, kept for the signed-in period). */
export function ipoAnalysisFor(queryClient: QueryClient, offeringId: string, name: string): RunEngine {
  const key = IPO_KEYS.state(offeringId);
  const read = async (signal?: AbortSignal) => {
    const answer = await readIpoState(offeringId, signal);
    queryClient.setQueryData(key, answer);
    return answer;
  };

  const step: TurnStep = async ({ requestId, signal }) => {
    const before = cursorOf(queryClient.getQueryData<IpoStateRead>(key));
    const sent = await callChecked(ChatSendAnswer, "chat.send", {
      body: { message: turnMessage(name, offeringId), session_id: CHAT_SESSION },
      requestId,
      signal,
    });
    if (sent.data.ok === false) return { kind: "error", text: ipoRefusalText(sent.data, CHAT_FAILED_TEXT) };
    const after = await read(signal);
    const stage = cursorOf(after);
    return endsAfterTurn(before, after) ? { kind: "done", stage } : { kind: "continue", stage };
  };

  return runEngineFor({
    kind: "ipo",
    // Offerings may share a display name; each keeps its own analysis.
    key: offeringId,
    subject: name,
    step,
    pollMs: IPO_POLL_MS,
    stalledText: IPO_BUSY_TEXT,
    pollCursor: async () => void (await read()),
    dossierId: async (opening) => {
      const first = await read();
      if (first.dossier) return offeringId;
      opening();
      const opened = await callChecked(IpoOpenAnswer, "ipo.open", { body: { query: name } });
      if (opened.data.ok === false) throw new Error(ipoRefusalText(opened.data, OPEN_FAILED_TEXT));
      await read();
      return offeringId;
    },
  });
}
