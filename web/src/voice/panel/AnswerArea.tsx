// The structured part of the last answer: warnings, sources, data points and
// the actions the model offered.
import { openLink } from "../../shared/external";
import { safeLink } from "../../shell/safeLink";
import { actionLabel } from "../actions";
import type { VoiceView } from "../engine";
import { dataPointLine } from "../presence";
import type { VoiceSession } from "../session";

export const SOURCE_FAILED_TEXT = "This source could not be opened.";
const MAX_DATA_POINTS = 4;
// A citation is opened only as a safe link: https (http upgraded), a public
// host, no user name or password.
const citationLink = (url: string) => safeLink(url, { upgradeHttp: true, refuseLocal: true });

export function AnswerArea({ view, session, onFailure }: { view: VoiceView; session: VoiceSession; onFailure(text: string): void }) {
  const answer = view.answer;
  if (!answer) return null;
  const handled = new Set(view.handled);
  return (
    <div className="voice-answer">
      {answer.warnings.length > 0 && (
        <ul className="voice-answer__warnings">
          {answer.warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      )}
      {answer.citations.length > 0 && (
        <ul className="voice-answer__citations" aria-label="Sources">
          {answer.citations.map((c, i) => {
            const link = citationLink(c.url);
            return (
              <li key={i}>
                {link !== null ? (
                  <button
                    type="button"
                    className="link"
                    onClick={() => openLink(link).catch(() => onFailure(SOURCE_FAILED_TEXT))}
                  >
                    {c.title || "Open source"}
                  </button>
                ) : (
                  <span>Evidence {c.receipt_id || String(i + 1)}</span>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {answer.data_points.length > 0 && (
        <ul className="voice-answer__points">
          {answer.data_points.slice(0, MAX_DATA_POINTS).map((d, i) => (
            <li key={i}>{dataPointLine(d)}</li>
          ))}
        </ul>
      )}
      {answer.client_actions.length > 0 && (
        <div className="voice-answer__actions">
          {answer.client_actions.map((a, i) => (
            <button
              key={`${a.call_id}-${i}`}
              type="button"
              disabled={view.turnRunning || view.applying}
              onClick={() => void session.engine.handleAction(a)}
            >
              {actionLabel(a.action_id)}
              {handled.has(a.call_id) ? " · handled" : ""}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
