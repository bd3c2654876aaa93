// "Research inputs": the pending evidence requests of one dossier (optionally
// narrowed to a field) or of every subject, each answered with a typed value
// or a document, or skipped. Read on open and every 30 s while shown.
import { useCallback, useRef, useState } from "react";
import { Unit } from "../../../shared/kit/Unit";
import { useUi } from "../../../shell/store";
import { Dialog, DialogButtons, ErrorText } from "../../../shared/parts";
import { refusalText } from "../api/answers";
import { readRequests } from "../api/lookups";
import { useSubmitInput } from "../api/writes";
import { usePolledRead } from "../polledRead";
import { INPUTS_POLL_MS, RESEARCH_KEYS } from "../api/reads";
import { failureText } from "../../../shared/schemas";
import {
  AS_OF_NOTE,
  type Answer,
  FILE_ACCEPT,
  FILE_HINT,
  INPUTS_EMPTY_HINT,
  INPUTS_EMPTY_TITLE,
  INPUTS_LEDE,
  INPUTS_OFFLINE_TEXT,
  PASTE_HINT,
  type PendingRequest,
  acceptedLines,
  acceptsLine,
  answerBody,
  asOfInput,
  decideFile,
  fileSizeLabel,
  inputRefusalText,
  isValueRequest,
  requestId,
  skipBody,
} from "./inputs";
import { Field, Lines } from "./parts";

const READ_FAILED_TEXT = "Evidence requests could not be read.";

type Submit = (body: Record<string, unknown>) => Promise<{ lines: string[] } | { refusal: string }>;

function useSubmit(): Submit {
  const { mutateAsync } = useSubmitInput();
  return useCallback(
    async (body) => {
      try {
        const answer = await mutateAsync(body);
        if (answer.refused) return { refusal: inputRefusalText(answer.data) };
        return { lines: acceptedLines(answer.data) };
      } catch (reason) {
        return { refusal: failureText(reason) };
      }
    },
    [mutateAsync],
  );
}

type DocMode = "paste" | "file";

function AnswerForm({ request, busy, onSubmit, onSkip, onCancel }: {
  request: PendingRequest;
  busy: boolean;
  onSubmit(answer: Answer, label: string, asOf: string): void;
  onSkip(): void;
  onCancel(): void;
}) {
  const value = isValueRequest(request);
  const [typed, setTyped] = useState("");
  const [docMode, setDocMode] = useState<DocMode>("paste");
  const [pasted, setPasted] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [fileProblem, setFileProblem] = useState<string | null>(null);
  const [label, setLabel] = useState("");
  const [asOf, setAsOf] = useState(() => asOfInput(new Date()));

  const submit = async () => {
    if (value) return onSubmit({ mode: "value", value: typed }, label, asOf);
    if (docMode === "paste") return onSubmit({ mode: "paste", text: pasted }, label, asOf);
    if (!file) return setFileProblem("Upload a file or paste text.");
    const decision = await decideFile(file);
    if (!decision.ok) return setFileProblem(decision.text);
    setFileProblem(null);
    onSubmit({ mode: "file", filename: file.name, bytes: decision.bytes }, label, asOf);
  };
  return (
    <form
      className="stack evidence-form"
      aria-label={`Answer ${request.field ?? request.prompt ?? ""}`.trim()}
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy) void submit();
      }}
    >
      {value ? (
        <Field label="Value">
          <input autoFocus value={typed} inputMode="decimal" onChange={(e) => setTyped(e.target.value)} />
        </Field>
      ) : (
        <>
          <div className="segmented" role="group" aria-label="Document">
            <button type="button" autoFocus aria-pressed={docMode === "paste"} onClick={() => setDocMode("paste")}>
              Paste text
            </button>
            <button type="button" aria-pressed={docMode === "file"} onClick={() => setDocMode("file")}>
              Choose file
            </button>
          </div>
          {docMode === "paste" ? (
            <Field label="Paste text" hint={PASTE_HINT}>
              <textarea rows={5} value={pasted} onChange={(e) => setPasted(e.target.value)} />
            </Field>
          ) : file ? (
            <div className="row evidence-file">
              <span className="mono">{file.name}</span>
              <span className="note">{fileSizeLabel(file.size)}</span>
              <button
                type="button"
                onClick={() => {
                  setFile(null);
                  setFileProblem(null);
                }}
              >
                Remove
              </button>
            </div>
          ) : (
            <Field label="Choose file" hint={FILE_HINT}>
              <input
                type="file"
                accept={FILE_ACCEPT}
                onChange={(e) => {
                  setFile(e.target.files?.[0] ?? null);
                  setFileProblem(null);
                }}
              />
            </Field>
          )}
          <ErrorText text={fileProblem} />
        </>
      )}
      <Field label="Source label (required)">
        <input value={label} onChange={(e) => setLabel(e.target.value)} />
      </Field>
      <Field label="As of (required)">
        <input type="datetime-local" value={asOf} onChange={(e) => setAsOf(e.target.value)} />
      </Field>
      <p className="note">{AS_OF_NOTE}</p>
      <div className="row">
        <button type="submit" className="button--primary" disabled={busy}>
          {value ? "Submit value" : "Submit document"}
        </button>
        <button type="button" disabled={busy} onClick={onSkip}>
          Skip
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

const keyOf = (r: PendingRequest) => String(requestId(r));

function RequestCard({ request, lines, submit, onDone }: {
  request: PendingRequest;
  lines: readonly string[];
  submit: Submit;
  onDone(lines: string[]): void;
}) {
  const [answering, setAnswering] = useState(false);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const box = useRef<HTMLLIElement>(null);
  const id = requestId(request);
  const send = async (body: Record<string, unknown>) => {
    if (busy) return;
    setBusy(true);
    setProblem(null);
    const outcome = await submit(body);
    setBusy(false);
    if ("refusal" in outcome) return setProblem(outcome.refusal);
    setAnswering(false);
    onDone(outcome.lines);
    // The form and its buttons are gone: keep the focus in the sheet, on the receipt.
    box.current?.focus();
  };
  const skip = () => id !== null && void send(skipBody(id));
  return (
    <li ref={box} tabIndex={-1} className="evidence-card" data-input={id ?? undefined}>
      <p className="evidence-card__head">
        <strong>{request.subject}</strong>
        <Unit className="research-badge">{isValueRequest(request) ? "typed value" : "document"}</Unit>
      </p>
      {request.prompt && <p>{request.prompt}</p>}
      {request.field && <p className="mono note">{request.field}</p>}
      <p className="note">{acceptsLine(request)}</p>
      <Lines lines={lines} />
      {answering ? (
        <AnswerForm
          request={request}
          busy={busy}
          onSubmit={(answer, label, asOf) => {
            if (id === null) return;
            const built = answerBody(id, answer, label, asOf);
            if ("problem" in built) return setProblem(built.problem);
            void send(built.body);
          }}
          onSkip={skip}
          onCancel={() => {
            setAnswering(false);
            setProblem(null);
          }}
        />
      ) : (
        lines.length === 0 && (
          <div className="row">
            <button type="button" onClick={() => setAnswering(true)}>
              Answer
            </button>
            <button type="button" disabled={busy} onClick={skip}>
              Skip
            </button>
          </div>
        )
      )}
      <ErrorText text={problem} />
    </li>
  );
}

/** The inputs sheet; `subject` null reads every subject's requests. */
export function InputsSheet({ subject, field, onClose }: { subject: string | null; field: string; onClose(): void }) {
  const connected = useUi((s) => s.conn === "connected");
  const read = usePolledRead(
    subject ? [...RESEARCH_KEYS.inputs, subject] : RESEARCH_KEYS.inputs,
    useCallback((signal?: AbortSignal) => readRequests(subject, signal), [subject]),
    INPUTS_POLL_MS,
    true,
  );
  const submit = useSubmit();
  // Answered cards stay until the sheet closes, so their receipts can be read
  // after the re-read no longer lists them.
  const [done, setDone] = useState<ReadonlyMap<string, { request: PendingRequest; lines: string[] }>>(() => new Map());
  const refused = read.data?.ok === false ? refusalText(read.data, READ_FAILED_TEXT) : null;
  const pending = (refused ? [] : (read.data?.inputs ?? [])).filter((r) => !field || r.field === field);
  const pendingKeys = new Set(pending.map(keyOf));
  const cards = [...pending, ...[...done.values()].filter((d) => !pendingKeys.has(keyOf(d.request))).map((d) => d.request)];
  const problem = read.error ? failureText(read.error) : refused;
  return (
    <Dialog title={subject ? `Research inputs — ${subject}` : "Research inputs"} onClose={onClose} wide>
      <p className="note">{INPUTS_LEDE}</p>
      {field && <p className="mono">Requested evidence: {field}</p>}
      {!connected ? (
        <p className="research-notice">{INPUTS_OFFLINE_TEXT}</p>
      ) : problem ? (
        <div className="research-notice research-notice--alert" role="alert">
          <span>{read.data && !refused ? `Showing saved requests. ${problem}` : problem}</span>{" "}
          <button type="button" onClick={() => void read.refetch()}>
            Retry
          </button>
        </div>
      ) : null}
      {connected && !read.data && !problem && (
        <p className="muted" role="status">
          <span className="spinner spinner--small" /> Reading evidence requests…
        </p>
      )}
      {read.data && !problem && cards.length === 0 && (
        <div className="holder">
          <h3>{INPUTS_EMPTY_TITLE}</h3>
          <p className="muted">{INPUTS_EMPTY_HINT}</p>
        </div>
      )}
      {cards.length > 0 && (
        <ul className="plain evidence-cards" aria-label="Evidence requests">
          {cards.map((r) => (
            <RequestCard
              key={keyOf(r)}
              request={r}
              lines={done.get(keyOf(r))?.lines ?? []}
              submit={submit}
              onDone={(lines) => setDone((before) => new Map(before).set(keyOf(r), { request: r, lines }))}
            />
          ))}
        </ul>
      )}
      <DialogButtons onCancel={onClose} cancelLabel="Done">
        {null}
      </DialogButtons>
    </Dialog>
  );
}
