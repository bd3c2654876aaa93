// The empty surfaces inside the shell that later screens replace; they load
// as their own chunk.
export function NewsSurface() {
  return <section className="surface" aria-label="News" data-surface="news" />;
}

export function SettingsSurface() {
  return <section className="surface" aria-label="Settings" data-surface="settings" />;
}
