// The sign-in screen's words, kept apart so the pieces of the screen share one copy.
export const SIGN_IN_TEXT = {
  tagline: "Local-first portfolio research",
  card: "Sign in to continue",
  why: "Tarn Agent is free. An account is required so a support request can be tied to a real person, and so we can reach you about updates. Your keys, holdings, and research stay on ",
  whyTail: " either way.",
  google: "Continue with Google",
  googleWaiting: "Waiting for Google…",
  apple: "Continue with Apple",
  device: "Sign in on another device",
  orEmail: "or use your email",
  signIn: "Sign in",
  signUp: "Sign up",
  forgot: "Forgot password?",
  resend: "Resend confirmation email",
  newHere: "New here? Pick a password of 8 to 72 characters and choose Sign up. We email you a link to confirm the address.",
  signInHint: "Just signed up? Check your email for a confirmation link.",
  emailRunning: "Contacting the account server…",
  keyringAhead: "If your desktop asks to create or unlock a keyring, answer it: Tarn Agent keeps your sign-in there.",
  needEmail: "Enter your email address.",
  needPassword: "Enter your password.",
  retrySignOut: "Retry sign out",
  retryVerify: "Retry session verification",
  retryCore: "Retry core startup",
  waiting: "Waiting for sign-in",
  cancel: "Cancel sign-in",
  starting: "Starting the research core…",
  deviceOpen: "On your phone or another computer, open",
  deviceEnter: "and enter this code:",
  deviceAfter:
    "Sign in with Google there, then paste the address Google stops on into that page. Tarn Agent continues by itself.",
  copyLink: "Copy link",
  fallback: "No browser opened, or it is on another computer?",
  fallbackOpen: "Open the sign-in link in any browser.",
  copySignInLink: "Copy sign-in link",
  fallbackPaste:
    "A browser on another computer ends on an address starting with http://127.0.0.1 that does not load. Copy that whole address and paste it here.",
  pasteLabel: "Address the browser ended on",
  finish: "Finish sign-in",
  signingOut: "Signing out and stopping the research core…",
  privacy: "Privacy",
  terms: "Terms",
} as const;

export const credentialsFileNote = (path: string) =>
  `No keyring answered on this computer, so your sign-in and keys are kept in an encrypted file sealed with this computer's ID: ${path}. A copy taken off this computer cannot be opened, but programs running as you on it can read the file. A keyring such as GNOME Keyring or KWallet also locks it with your login password: install one, quit Tarn Agent and delete the file to switch (you then sign in and add your keys again).`;
export const setAsideNote = (path: string) =>
  `Saved credentials this computer could not open were moved to ${path}. Sign in and add your keys again.`;
