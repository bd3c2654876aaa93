// The empty surface inside the shell that a later screen replaces; it loads
// as its own chunk.
export function NewsSurface() {
  return <section className="surface" aria-label="News" data-surface="news" />;
}
