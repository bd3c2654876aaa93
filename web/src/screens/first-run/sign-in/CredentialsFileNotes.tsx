import { credentialsFileNote, setAsideNote } from "./text";

/** The credentials-file notes, when secrets are kept in the sealed file (also shown by settings). */
export function CredentialsFileNotes({ file }: { file: { path: string; set_aside?: string | null } | null | undefined }) {
  if (!file) return null;
  return (
    <div className="note" data-testid="credentials-file">
      <p>{credentialsFileNote(file.path)}</p>
      {file.set_aside && <p>{setAsideNote(file.set_aside)}</p>}
    </div>
  );
}
