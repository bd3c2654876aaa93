// The decision brief dialog: the core's suggested falsifiers as toggles,
// the edge sentence, written falsifiers, "File brief" and "Skip — record the gap".
import { useQuery } from "@tanstack/react-query";
import { Unit } from "../../shared/kit/Unit";
import { useId, useState } from "react";
import { useWorkspace } from "../../shell/workspace";
import { Dialog, DialogButtons, ErrorText } from "../../shared/parts";
import type { SubjectRead } from "./api/answers";
import { readBriefSuggestions } from "./api/lookups";
import { useFileBrief } from "./api/writes";
import {
  BRIEF_NOT_FILED_TEXT,
  addWritten,
  briefNoSuggestionsText,
  briefReadingText,
  briefSetBody,
  briefTitle,
  canFile,
  falsifiersOf,
  filedFalsifiers,
  initialSentence,
  requestedLensText,
  tickSuggested,
} from "./brief";
import "./research.css";

export function BriefDialog({ subject, read, onClose }: { subject: string; read: SubjectRead; onClose(): void }) {
  const fileBrief = useFileBrief(subject);
  const [lens] = useWorkspace(`dossier:${subject}:requestedLens`, "");
  // Asked afresh on each opening: gcTime 0 drops the answer when the dialog closes.
  const suggest = useQuery({
    queryKey: ["research", "briefSuggest", subject],
    queryFn: ({ signal }) => readBriefSuggestions(subject, signal),
    gcTime: 0,
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
  });
  const [sentence, setSentence] = useState(() => initialSentence(read.brief));
  // Editing a filed brief starts from its falsifiers: written ones until the
  // suggestions are read, then those among them ticked.
  const [chosen, setChosen] = useState<string[]>([]);
  const [written, setWritten] = useState<string[]>(() => filedFalsifiers(read.brief));
  const [sorted, setSorted] = useState(false);
  const [draft, setDraft] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const writeId = useId();
  const falsifiers = falsifiersOf(chosen, written);
  const candidates = suggest.data?.candidates ?? [];
  if (suggest.isSuccess && !sorted) {
    setSorted(true);
    const split = tickSuggested(written, candidates.map((c) => c.text));
    setChosen((c) => [...c, ...split.chosen.filter((t) => !c.includes(t))]);
    setWritten(split.written);
  }

  const toggle = (text: string) => setChosen((c) => (c.includes(text) ? c.filter((t) => t !== text) : [...c, text]));
  const add = () => {
    setWritten((w) => addWritten(w, chosen, draft));
    setDraft("");
  };
  const send = async (mode: "file" | "skip") => {
    setBusy(true);
    setError(null);
    try {
      const answer = await fileBrief.mutateAsync(briefSetBody(subject, sentence, falsifiers, mode));
      if (answer.ok === false) {
        setError(BRIEF_NOT_FILED_TEXT);
        return;
      }
      onClose();
    } catch (reason) {
      setError(reason instanceof Error ? reason.message : BRIEF_NOT_FILED_TEXT);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title={briefTitle(subject)} onClose={onClose} wide steady>
      {lens.trim() && <p className="research-notice">{requestedLensText(lens.trim())}</p>}
      {suggest.isPending ? (
        <p className="muted" role="status">
          {briefReadingText(subject)}
        </p>
      ) : candidates.length === 0 ? (
        <p className="muted">{briefNoSuggestionsText(subject)}</p>
      ) : (
        <fieldset className="brief__candidates">
          <legend>Suggested falsifiers</legend>
          {candidates.map((c) => (
            <label key={c.text} className="brief__candidate">
              <input type="checkbox" checked={chosen.includes(c.text)} onChange={() => toggle(c.text)} />
              <span>{c.text}</span>
              {c.failing && <Unit className="research-badge research-badge--on-hold">already failing the screen</Unit>}
            </label>
          ))}
        </fieldset>
      )}
      <label className="stack">
        <span>Edge sentence</span>
        <textarea rows={3} value={sentence} onChange={(e) => setSentence(e.target.value)} />
      </label>
      <label htmlFor={writeId}>Write a falsifier</label>
      <div className="row">
        <input
          id={writeId}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              add();
            }
          }}
        />
        <button type="button" onClick={add}>
          Add
        </button>
      </div>
      {written.length > 0 && (
        <ul className="brief__written" aria-label="Written falsifiers">
          {written.map((w) => (
            <li key={w}>
              <span>{w}</span>
              <button type="button" aria-label={`Remove “${w}”`} onClick={() => setWritten((all) => all.filter((t) => t !== w))}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <p className="mono" aria-live="polite">
        {falsifiers.length} of 3
      </p>
      <ErrorText text={error} />
      <DialogButtons onCancel={onClose}>
        <span className="row">
          <button type="button" disabled={busy} onClick={() => void send("skip")}>
            Skip — record the gap
          </button>
          <button type="button" className="button--primary" disabled={busy || !canFile(sentence, falsifiers)} onClick={() => void send("file")}>
            File brief
          </button>
        </span>
      </DialogButtons>
    </Dialog>
  );
}
