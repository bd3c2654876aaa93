// The launch view: a large spinner and "Opening Tarn Agent…", while the page
// finds out who is signed in, and again while setup checks for a model.

export function LaunchView({ phase }: { phase?: string }) {
  return (
    <main className="holder" aria-busy="true" data-phase={phase}>
      <span className="spinner spinner--large" role="progressbar" aria-label="Opening Tarn Agent…" />
      <p className="holder__lead">Opening Tarn Agent…</p>
    </main>
  );
}
