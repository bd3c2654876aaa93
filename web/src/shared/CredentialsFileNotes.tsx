// What the sign-in screen and settings say when secrets are kept in the sealed
// credentials file rather than a keyring: where the file is, who can read it,
// and how to move to a keyring; and where an unreadable file was set aside.

export const credentialsFileNote = (path: string) =>
  `No keyring answered on this computer, so your sign-in and keys are kept in an encrypted file sealed with this computer's ID: ${path}. A copy taken off this computer cannot be opened, but programs running as you on it can read the file. A keyring such as GNOME Keyring or KWallet also locks it with your login password: install one, quit Tarn Agent and delete the file to switch (you then sign in and add your keys again).`;
export const setAsideNote = (path: string) =>
  `Saved credentials this computer could not open were moved to ${path}. Sign in and add your keys again.`;

/** The credentials-file notes, when secrets are kept in the sealed file. */
export function CredentialsFileNotes({ file }: { file: { path: string; set_aside?: string | null } | null | undefined }) {
  if (!file) return null;
  return (
    <div className="note" data-testid="credentials-file">
      <p>{credentialsFileNote(file.path)}</p>
      {file.set_aside && <p>{setAsideNote(file.set_aside)}</p>}
    </div>
  );
}
