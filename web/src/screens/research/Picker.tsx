// The New research picker: holdings below two characters, the listing search
// after that, keyboard highlight, "Open as typed" and the subject warning.
import { useQueryClient } from "@tanstack/react-query";
import { type KeyboardEvent, useEffect, useMemo, useRef, useState } from "react";
import { Dialog, ErrorText } from "../../shared/parts";
import type { OverviewAnswer } from "./api/answers";
import { openDossierShowingFailure } from "./api/opening";
import {
  PICKER_LEDE,
  type PickerRow,
  type SearchState,
  createListingSearch,
  holdingRows,
  keepHighlight,
  moveHighlight,
} from "./picker";
import { RESEARCH_KEYS } from "./api/reads";
import type { z } from "zod";

export function Picker({ onClose }: { onClose(): void }) {
  const queryClient = useQueryClient();
  const [text, setText] = useState("");
  const [state, setState] = useState<SearchState>({ kind: "holdings" });
  const [highlight, setHighlight] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const [warning, setWarning] = useState<string | null>(null);
  const search = useMemo(() => createListingSearch(setState), []);
  useEffect(() => () => search.dispose(), [search]);
  const composing = useRef(false);

  // Only the cached overview: the picker sends no read of its own.
  const overview = queryClient.getQueryData<z.infer<typeof OverviewAnswer>>(RESEARCH_KEYS.overview);
  const rows: PickerRow[] = useMemo(() => {
    if (state.kind === "holdings") return holdingRows(overview?.holdings);
    if (state.kind === "results") return state.rows;
    return [];
  }, [state, overview]);
  useEffect(() => setHighlight((h) => keepHighlight(h, rows)), [rows]);

  const open = async (subject: string, exchange: string | null) => {
    if (opening) return;
    setOpening(true);
    const outcome = await openDossierShowingFailure(queryClient, { subject, exchange });
    setOpening(false);
    if (!outcome.ok) return;
    if (outcome.warning) setWarning(outcome.warning);
    else {
      setText("");
      onClose();
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (composing.current || e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => moveHighlight(h, rows, e.key === "ArrowDown" ? 1 : -1));
    } else if (e.key === "Enter") {
      e.preventDefault();
      const row = rows.find((r) => r.id === highlight) ?? rows[0];
      if (row) void open(row.symbol, row.exchange);
    }
  };

  if (warning) {
    return (
      <Dialog title="Subject warning" onClose={onClose}>
        <p>{warning}</p>
        <div className="row row--spread">
          <span />
          <button
            type="button"
            className="button--primary"
            onClick={() => {
              setWarning(null);
              setText("");
              onClose();
            }}
          >
            Acknowledge
          </button>
        </div>
      </Dialog>
    );
  }

  const noMatch = state.kind === "results" && state.rows.length === 0;
  const listId = "research-picker-rows";
  return (
    <Dialog title="New research" onClose={onClose} wide steady="grow">
      <p className="note">{PICKER_LEDE}</p>
      <input
        type="search"
        aria-label="Company or symbol"
        role="combobox"
        aria-expanded={rows.length > 0}
        aria-controls={listId}
        aria-activedescendant={highlight ? `pick-${highlight}` : undefined}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          search.type(e.target.value);
        }}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
        onKeyDown={onKeyDown}
      />
      {state.kind === "holdings" && rows.length > 0 && <h3 className="picker__heading">Holdings you own</h3>}
      <ErrorText text={state.kind === "failed" ? state.reason : null} />
      <ul id={listId} role="listbox" aria-label="Listings" className="picker__rows">
        {rows.map((row) => (
          <li
            key={row.id}
            id={`pick-${row.id}`}
            role="option"
            aria-selected={row.id === highlight}
            aria-disabled={opening}
            className={`picker__row${row.id === highlight ? " picker__row--on" : ""}`}
            onMouseEnter={() => setHighlight(row.id)}
            onClick={() => void open(row.symbol, row.exchange)}
          >
            <span className="picker__symbol">{row.symbol}</span>
            <span className="picker__name">{row.name}</span>
            <span className="picker__detail">{row.detail}</span>
          </li>
        ))}
      </ul>
      {noMatch && (
        <div className="stack">
          <p>No listing matched “{state.text}”.</p>
          <p className="note">
            An unlisted or delisted subject can still be opened as typed; price, position and valuation may then find nothing.
          </p>
          <button type="button" disabled={opening} onClick={() => void open(state.text.toUpperCase(), null)}>
            Open “{state.text.toUpperCase()}” as typed
          </button>
        </div>
      )}
      <div className="row row--spread">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        {opening && <span className="spinner spinner--small" role="progressbar" aria-label="Opening" />}
      </div>
    </Dialog>
  );
}
