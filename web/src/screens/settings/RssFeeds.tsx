// The "RSS feeds" block of the installed rss plugin's sheet: each feed of the
// news state with a switch; a change is sent to the core and the state read
// again, so the list always shows what the core holds.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { ErrorText, Section, Switch } from "../../shared/parts";
import { NEWS_KEYS, readNewsState } from "../news/api/wire";
import { useSetFeed } from "../news/api/writes";

export function RssFeeds() {
  const setFeed = useSetFeed();
  const state = useQuery({ queryKey: NEWS_KEYS.state, queryFn: ({ signal }) => readNewsState(signal), retry: false });
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const feeds = state.data?.feeds ?? [];
  const toggle = async (url: string, enabled: boolean) => {
    setBusy(url);
    setError(null);
    try {
      await setFeed.mutateAsync({ url, enabled });
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : String(reason));
    } finally {
      setBusy(null);
    }
  };
  return (
    <Section title="RSS feeds" note="Choose the feeds available to news research." testId="rss-feeds">
      {state.error && <ErrorText text={state.error.message} />}
      <ul className="settings-list">
        {feeds.map((feed) => {
          const name = feed.name || feed.url;
          const where = [feed.category, feed.region].filter(Boolean).join(" · ");
          return (
            <li key={feed.url}>
              <span>
                {name}
                {where && <span className="muted"> · {where}</span>}
              </span>
              <Switch label={`${name} enabled`} on={feed.enabled !== false} disabled={busy !== null} onChange={(on) => void toggle(feed.url, on)} />
            </li>
          );
        })}
      </ul>
      {error && <ErrorText text={error} />}
    </Section>
  );
}
