// The news screen: market chips, the header with its status tag, warnings,
// stories with optional thumbnails, the health section and the foot.
import { restartCore } from "../../shell/api";
import { useEffect, useRef, useState } from "react";
import { restartEngine } from "../../shell/reactions";
import { shellDeps } from "../../shell/runtime";
import { openSafeLink } from "../../shell/safeLink";
import { shortcut } from "../../shell/platform";
import { type NewsMarket, ui, useUi } from "../../shell/store";
import type { GatherAnswer, NewsState, Story, Term } from "./answers";
import {
  feedHealth,
  fetchedAt,
  freshnessBars,
  imageLink,
  lookbackWindow,
  marketFeeds,
  monogram,
  statusTag,
  storyAge,
  storyLink,
  storySource,
  theme,
  warnings,
} from "./model";
import { fetchThumbnail, pageThumbnails } from "./thumbs";
import * as T from "./texts";
import { NEWS_KEYS, useWire } from "./api/wire";
import { useQueryClient } from "@tanstack/react-query";
import "../../shared/parts.css";
import "./news.css";

/** The current time, moved on once a minute so ages stay current. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

function MarketChips({ market }: { market: NewsMarket }) {
  const client = useQueryClient();
  return (
    <div className="news-markets" role="group" aria-label="Market">
      {T.MARKETS.map(([id, label]) => {
        const cached = client.getQueryData<GatherAnswer>(NEWS_KEYS.wire(id));
        const dot = cached ? `Feed ${cached.freshness || "unknown"}` : "No data yet";
        return (
          <button
            key={id}
            type="button"
            className={`news-chip${id === market ? " news-chip--on" : ""}`}
            aria-pressed={id === market}
            onClick={() => ui().selectNewsMarket(id)}
          >
            <span className={`news-dot news-dot--${cached?.freshness || "none"}`} data-tip={dot} aria-label={dot} />
            {label}
          </button>
        );
      })}
    </div>
  );
}

/**
 * One view's thumbnail requests: each link is asked of the host at most once,
 * unless the host stayed busy (see fetchThumbnail). A request ends, asking
 * nothing more, once no thumbnail of the view wants its link: thumbnails
 * switched off, or the stories showing it gone with the view.
 */
interface Request {
  answer: Promise<string | null>;
  stop: AbortController;
  wanted: number;
}
type Asked = Map<string, Request>;

function want(asked: Asked, link: string): Request {
  let request = asked.get(link);
  if (request === undefined) {
    const stop = new AbortController();
    request = { answer: fetchThumbnail(link, pageThumbnails, stop.signal), stop, wanted: 0 };
    asked.set(link, request);
  }
  request.wanted++;
  return request;
}

// Stopped only after the commit: a thumbnail that goes and comes back in one
// commit (React's development checks run each effect twice) keeps its request.
function unwant(asked: Asked, link: string, request: Request): void {
  request.wanted--;
  queueMicrotask(() => {
    if (request.wanted > 0 || asked.get(link) !== request) return;
    asked.delete(link);
    request.stop.abort();
  });
}

function Thumbnail({ story, asked }: { story: Story; asked: Asked }) {
  const on = useUi((s) => s.newsThumbnails);
  const link = on ? imageLink(story) : null;
  const [src, setSrc] = useState<string | null>(() => (link ? (pageThumbnails.get(link) ?? null) : null));
  useEffect(() => {
    if (!link) return setSrc(null);
    const cached = pageThumbnails.get(link);
    if (cached !== undefined) return setSrc(cached);
    setSrc(null);
    if (pageThumbnails.failed(link)) return;
    const request = want(asked, link);
    let current = true;
    void request.answer.then((found) => {
      // No image: a failure is in the failure cache, which is read first;
      // a link the host stayed busy for is asked again by a later render.
      if (found === null && asked.get(link) === request) asked.delete(link);
      if (current) setSrc(found);
    });
    return () => {
      current = false;
      unwant(asked, link, request);
    };
  }, [link, asked]);
  if (src) return <img className="news-thumb" src={src} alt="" />;
  return (
    <span className="news-thumb news-thumb--monogram" aria-hidden="true">
      {monogram(story)}
    </span>
  );
}

function StoryCard({ story, now, asked }: { story: Story; now: number; asked: Asked }) {
  const link = storyLink(story);
  const outlets = story.source_count ?? 0;
  const body = (
    <>
      <Thumbnail story={story} asked={asked} />
      <span className="news-story__text">
        <span className="news-story__meta">
          <span>{storySource(story)}</span>
          {outlets > 1 && <span>×{outlets} outlets</span>}
          <span className={`news-dot news-dot--${story.freshness || "unknown"}`} aria-hidden="true" />
          <span>{storyAge(story, now)}</span>
          {story.trust_tier === 1 && (
            <span className="news-tier" data-tip="High-trust source (tier 1)">
              Tier 1
            </span>
          )}
        </span>
        <span className="news-story__title"><bdi>{story.title || "Untitled"}</bdi></span>
        {story.summary && <span className="news-story__summary">{story.summary}</span>}
        {(story.matched_keywords?.length ?? 0) > 0 && (
          <span className="news-story__keywords">
            {story.matched_keywords!.slice(0, 4).map((k) => (
              <span key={k} className="news-keyword">
                {k}
              </span>
            ))}
          </span>
        )}
      </span>
    </>
  );
  return (
    <li className="news-story">
      {link ? (
        <button type="button" className="news-story__open" onClick={() => openSafeLink(link)}>
          {body}
        </button>
      ) : (
        <div className="news-story__open news-story__open--closed">{body}</div>
      )}
    </li>
  );
}

function Signals({ title, terms }: { title: string; terms: readonly Term[] | null | undefined }) {
  return (
    <div className="news-signals">
      <h4>{title.toUpperCase()}</h4>
      {terms && terms.length > 0 ? (
        <ul>
          {terms.map((t) => (
            <li key={t.term}>
              {t.term}
              {(t.count ?? 0) > 1 && ` ×${t.count}`}
            </li>
          ))}
        </ul>
      ) : (
        <p>—</p>
      )}
    </div>
  );
}

function Health({ answer, state, market, now }: { answer: GatherAnswer; state: NewsState | undefined; market: NewsMarket; now: number }) {
  const stories = answer.items?.length ?? 0;
  return (
    <details className="news-health">
      <summary>
        Source health and coverage <span className="news-muted">Freshness, source availability, signals and themes</span>
      </summary>
      <p>
        {stories} stories · {lookbackWindow(answer.lookback_hours)}
      </p>
      <ul className="news-bars">
        {freshnessBars(answer).map((bar) => (
          <li key={bar.name}>
            <span>{bar.name}</span>
            <span className={`news-bar news-dot--${bar.name}`} style={{ width: `${Math.round(bar.share * 100)}%` }} />
            <span>{bar.count}</span>
          </li>
        ))}
      </ul>
      <ul className="news-feeds">
        {marketFeeds(state?.feeds, market).map((feed) => (
          <li key={feed.url}>{feedHealth(feed, now)}</li>
        ))}
      </ul>
      <div className="news-signal-row">
        <Signals title="Catalysts" terms={answer.signals?.catalysts} />
        <Signals title="Risks" terms={answer.signals?.risks} />
        <Signals title="Mixed signals" terms={answer.signals?.conflicts} />
      </div>
      <h4>Top themes</h4>
      <ul className="news-themes">
        {(answer.digest?.bullets ?? []).slice(0, 3).map((bullet, i) => {
          const t = theme(bullet);
          return (
            <li key={i}>
              <span className="news-theme-tag">{t.tag}</span> <bdi>{t.headline}</bdi>
              {t.source && <span className="news-muted"> {t.source}</span>}
            </li>
          );
        })}
      </ul>
    </details>
  );
}

function Waiting({ forcing }: { forcing: boolean }) {
  const conn = useUi((s) => s.conn);
  const coreState = useUi((s) => s.coreState);
  const lastError = useUi((s) => s.lastError);
  const restart = (
    <button type="button" onClick={() => void restartEngine(shellDeps, restartCore)}>
      Restart Core
    </button>
  );
  if (forcing) {
    return (
      <div className="news-skeleton" aria-busy="true">
        <strong>Gathering headlines</strong>
        <p>Fetching the selected market’s sources</p>
      </div>
    );
  }
  if (coreState === "restart-exhausted") {
    return (
      <div className="news-empty">
        <strong>The core gave up restarting</strong>
        <p>{lastError || T.GAVE_UP_TEXT}</p>
        {restart}
      </div>
    );
  }
  if (conn === "connecting") return <p className="news-empty">Starting the core…</p>;
  if (conn === "disconnected") {
    return (
      <div className="news-empty">
        <strong>Core not connected</strong>
        <p>{lastError || T.OFFLINE_TEXT}</p>
        {restart}
      </div>
    );
  }
  return <p className="news-empty">Opening the wire…</p>;
}

export function NewsScreen({ shown }: { shown: boolean }) {
  const market = useUi((s) => s.newsMarket);
  const thumbnails = useUi((s) => s.newsThumbnails);
  const tick = useUi((s) => s.newsUpdateTick);
  const connected = useUi((s) => s.conn === "connected");
  const wire = useWire(market, shown);
  const now = useMinuteClock();
  const asked = useRef<Asked>(new Map()).current;

  // The refresh shortcut raises the tick while this screen is shown.
  const firstTick = useRef(tick);
  const force = wire.force;
  useEffect(() => {
    if (tick !== firstTick.current) {
      firstTick.current = tick;
      force();
    }
  }, [tick, force]);

  const { answer, error } = wire;
  const items = answer?.items ?? [];
  const feeds = marketFeeds(wire.state?.feeds, market);
  const keys = shortcut("R");

  return (
    <section className="surface news" aria-label="News" data-surface="news">
      <header className="news-header">
        <MarketChips market={market} />
        <div className="news-header__row">
          <button type="button" data-tip={T.UPDATE_TIP(keys)} onClick={() => force()}>
            {error !== null ? "Retry" : "Update"}
          </button>
          <span className="news-tag">{statusTag({ error, answer, loading: wire.fetching, connected })}</span>
          {answer && <span>STORIES {answer.coverage ?? items.length}</span>}
          {answer?.as_of != null && <span>FETCHED {fetchedAt(answer.as_of)}</span>}
          {wire.fetching && <span>Refreshing…</span>}
          <span className="news-thumbs">
            Article thumbnails
            <button
              type="button"
              role="switch"
              aria-checked={thumbnails}
              aria-label="Article thumbnails"
              data-tip={thumbnails ? T.THUMBS_ON_TIP : T.THUMBS_OFF_TIP}
              className={`switch${thumbnails ? " switch--on" : ""}`}
              onClick={() => ui().setNewsThumbnails(!thumbnails)}
            >
              <span className="switch__knob" aria-hidden="true" />
            </button>
          </span>
        </div>
      </header>
      {feeds.length > 0 && <p className="news-sources">Sources: {feeds.map((f) => f.name || f.url).join(" · ")}</p>}
      {!answer && error !== null ? (
        <div className="news-empty" role="alert">
          <strong>{T.UNREACHABLE}</strong>
          <p>{error}</p>
          <button type="button" onClick={() => force()}>
            Retry sources
          </button>
        </div>
      ) : !answer ? (
        <Waiting forcing={wire.forcing} />
      ) : (
        <>
          {error !== null && (
            <p className="news-warning" role="alert">
              {T.SAVED_PREFIX} {error}
            </p>
          )}
          {warnings(answer).map((w) => (
            <p key={w.kind} className="news-warning">
              <span>{w.text}</span>{" "}
              <button type="button" onClick={() => force()}>
                {w.action}
              </button>
            </p>
          ))}
          {items.length === 0 ? (
            <div className="news-empty">
              <strong>No stories in the last {lookbackWindow(answer.lookback_hours)} for this market.</strong>
              <p>{T.EMPTY_LISTENING}</p>
              <button type="button" onClick={() => force()}>
                Check again
              </button>
            </div>
          ) : (
            <>
              <h3>Headlines</h3>
              <p className="news-muted">{items.length} stories · open a story to inspect its source</p>
              <ul className="news-stories">
                {items.map((story, i) => (
                  <StoryCard key={`${story.url ?? ""}#${i}`} story={story} now={now} asked={asked} />
                ))}
              </ul>
            </>
          )}
          <Health answer={answer} state={wire.state} market={market} now={now} />
        </>
      )}
      <p className="news-foot">{T.FOOT}</p>
    </section>
  );
}
