import { Suspense, lazy, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { z } from "zod";
import { invoke } from "./host/host";

const Credits = lazy(() => import("./Credits"));

const BootstrapApp = z.object({ app: z.object({ version: z.string() }) });

// The start page until the interface shell arrives: the mark, the version the
// host reports, and the font credits.
export function App() {
  const [showCredits, setShowCredits] = useState(false);
  const bootstrap = useQuery({
    queryKey: ["bootstrap"],
    queryFn: async () => BootstrapApp.parse(await invoke("bootstrap")),
    retry: false,
  });

  return (
    <main className="start">
      <img className="start__logo" src="/logo.png" width={128} height={128} alt="" />
      <h1 className="start__title">Tarn Agent</h1>
      <p className="start__version" data-testid="version">
        {bootstrap.isSuccess && `Version ${bootstrap.data.app.version}`}
        {bootstrap.isError && `Host startup failed: ${String(bootstrap.error)}`}
      </p>
      <button type="button" className="start__credits" onClick={() => setShowCredits((v) => !v)}>
        {showCredits ? "Hide font credits" : "Font credits"}
      </button>
      {showCredits && (
        <Suspense fallback={null}>
          <Credits />
        </Suspense>
      )}
    </main>
  );
}
