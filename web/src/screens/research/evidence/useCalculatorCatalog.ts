// The catalog of calculators the core offers, split into those this desk
// knows and those it does not. The catalog is kept 10 minutes.
import { useQuery } from "@tanstack/react-query";
import { useUi } from "../../../shell/store";
import { failureText } from "../../../shared/schemas";
import { refusalText } from "../api/answers";
import { readCalculatorCatalog } from "../api/lookups";
import { DEFAULT_LITE_CAP_PCT, splitCatalog } from "./calculators";

export const CATALOG_KEY = ["planning", "catalog"] as const;
const CATALOG_KEPT_MS = 10 * 60_000;
const CATALOG_FAILED_TEXT = "The calculator list could not be read.";

export function useCalculatorCatalog() {
  const connected = useUi((s) => s.conn === "connected");
  const catalog = useQuery({
    queryKey: CATALOG_KEY,
    queryFn: ({ signal }) => readCalculatorCatalog(signal),
    enabled: connected,
    staleTime: CATALOG_KEPT_MS,
    gcTime: CATALOG_KEPT_MS,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const refused = catalog.data?.ok === false ? refusalText(catalog.data, CATALOG_FAILED_TEXT) : null;
  const { known, unknown } = splitCatalog(refused ? [] : (catalog.data?.ops ?? []));
  const cap = catalog.data?.lite_position_cap_pct ?? DEFAULT_LITE_CAP_PCT;
  const problemText = catalog.error ? failureText(catalog.error) : refused;
  return { connected, catalog, refused, known, unknown, cap, problemText };
}
