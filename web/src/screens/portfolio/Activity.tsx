// The activity tab: the sync button and its warnings, then the trades grouped
// by day with a way to load older ones.
import { groupActivity, tradeLine } from "./model";
import { useActivity } from "./useActivity";
import * as T from "./texts";

export function Activity({ shown }: { shown: boolean }) {
  const { connected, rows, more, failed, busy, syncing, warnings, first, older, sync } = useActivity(shown);
  const head = (
    <div className="portfolio__activity-head">
      <button type="button" disabled={!connected || syncing} onClick={() => void sync()}>
        Sync
      </button>
      {warnings && (
        <p className="muted" role="status">
          {warnings}
        </p>
      )}
    </div>
  );
  if (failed && !rows?.length) {
    return (
      <div className="holder">
        {head}
        <p>{T.ACTIVITY_FAILED_TEXT}</p>
        <button type="button" onClick={() => void first()}>
          Retry
        </button>
      </div>
    );
  }
  if (rows && rows.length === 0) {
    return (
      <div className="holder">
        {head}
        <p className="muted">{T.ACTIVITY_EMPTY_TEXT}</p>
      </div>
    );
  }
  return (
    <section className="portfolio__activity" aria-label="Activity">
      {head}
      {groupActivity(rows ?? []).map((g) => (
        <div key={g.day}>
          <h3>{g.day}</h3>
          <ul>
            {g.rows.map((t) => (
              <li key={String(t.id)}>
                <strong><bdi>{t.symbol}</bdi></strong> {tradeLine(t)} <span className="muted">{[(t.venue ?? "").toUpperCase(), t.exchange].filter(Boolean).join(" · ")}</span>
              </li>
            ))}
          </ul>
        </div>
      ))}
      {more && (
        <button type="button" disabled={busy} onClick={() => void older()}>
          {T.LOAD_OLDER_TEXT}
        </button>
      )}
    </section>
  );
}
