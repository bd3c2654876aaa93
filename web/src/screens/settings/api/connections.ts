// The connections pane's rules: the Kite row and its login gating, the
// messaging channel table with its save body and detail texts, the
// multi-step deletes, and the holdings-file texts.
import { failureText } from "../../../shared/schemas";

// Holdings file ------------------------------------------------------------------

/** Said wherever a CSV import is offered: it replaces the manual book, it does not add to it. */
export const REPLACES_MANUAL_HOLDINGS = "Replaces the manual holdings.";

export const CSV_ERRORS: Readonly<Record<string, string>> = {
  too_large: "That file is too large to import.",
  not_utf8: "The file is not valid UTF-8 text.",
};

export const holdingsLine = (n: number): string => `On — ${n} holding${n === 1 ? "" : "s"}`;

export function importGate(f: { importing: boolean; reviewLoaded: boolean; reviewRequired: boolean; file: string | null; pasted: string }): boolean {
  return !f.importing && f.reviewLoaded && !f.reviewRequired && (f.file !== null || f.pasted.trim() !== "");
}

export function importOutcome(answer: { ok?: boolean; detail?: string | null; imported?: number; added?: number }): { ok: boolean; text: string } {
  if (answer.ok === false) return { ok: false, text: answer.detail || "Import failed." };
  return { ok: true, text: `Imported ${answer.imported ?? answer.added ?? 0} holding(s).` };
}

// Zerodha Kite ---------------------------------------------------------------------

export const KITE_KEY = "PORTFOLIO_KITE_API_KEY";
export const KITE_SECRET = "ZERODHA_KITE_API_SECRET";
export const KITE_TOKEN = "PORTFOLIO_KITE_ACCESS_TOKEN";
export const KITE_REDIRECT = "http://127.0.0.1:5310/kite";
export const KITE_ID_MAX = 80;

export interface KiteFacts {
  keyStored: boolean;
  secretStored: boolean;
  keyEnabled: boolean;
  connected: boolean;
  fresh: boolean;
  pinned: string | null;
}

export interface KiteRow {
  detail: string;
  on: boolean;
  marked: boolean;
}

export function kiteRow(f: KiteFacts): KiteRow {
  const credentials = f.keyStored || f.secretStored;
  if (!credentials) return { detail: "Not connected", on: false, marked: false };
  if (!f.keyEnabled) return { detail: "Off — the credentials stay in your credential vault", on: false, marked: false };
  if (f.connected && f.fresh) return { detail: "Connected", on: true, marked: false };
  if (f.connected) return { detail: "Expired", on: false, marked: true };
  return { detail: "Key saved — not verified", on: false, marked: false };
}

/** "Log in with Kite": key and secret stored, and a pinned account or a typed one; never twice at once. */
export const kiteLoginEnabled = (f: KiteFacts, typedId: string, running: boolean): boolean =>
  !running && f.keyStored && f.secretStored && (!!f.pinned || typedId.trim() !== "");

export interface KiteAnswer {
  cancelled?: boolean;
  ok?: boolean;
  sync?: { ok?: boolean; imported?: number; detail?: string | null } | null;
}

export const KITE_NOT_SAVED = "Kite credentials were not saved.";
export const KITE_SAVED_UNVERIFIED = "Credentials saved. Complete today's Kite login to verify and sync holdings.";

/** The note after a sheet action; null when nothing is to be said (cancelled, empty). */
export function kiteOutcome(answer: KiteAnswer | null | undefined): { ok: boolean; text: string } | null {
  if (!answer || answer.cancelled) return null;
  if (answer.ok === false) return { ok: false, text: KITE_NOT_SAVED };
  if (answer.sync?.ok) return { ok: true, text: `Kite verified — synced ${answer.sync.imported ?? 0} holdings.` };
  return { ok: true, text: answer.sync?.detail || KITE_SAVED_UNVERIFIED };
}

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/** Runs the steps in order and stops at the first failure; answers its text, or null. */
async function inOrder(steps: ReadonlyArray<() => Promise<unknown>>): Promise<string | null> {
  for (const step of steps) {
    try {
      await step();
    } catch (reason) {
      return failureText(reason);
    }
  }
  return null;
}

/** The Kite disconnect: the session first when there is one, then the key, then the secret. */
export function disconnectKite(invoke: Invoke, f: { connected: boolean; pinned: string | null }): Promise<string | null> {
  return inOrder([
    ...(f.connected || f.pinned ? [() => invoke("kite_disconnect")] : []),
    () => invoke("secret_delete", { scope: "portfolio", name: KITE_KEY }),
    () => invoke("secret_delete", { scope: "portfolio", name: KITE_SECRET }),
  ]);
}

// Messaging --------------------------------------------------------------------------

export interface ChannelField {
  key: string;
  label: string;
  secret: boolean;
  placeholder: string;
}

export interface Channel {
  id: string;
  title: string;
  enable: string;
  fields: readonly ChannelField[];
  footnote: string;
}

const f = (key: string, label: string, placeholder: string, secret = false): ChannelField => ({ key, label, placeholder, secret });

export const CHANNELS: readonly Channel[] = [
  {
    id: "telegram", title: "Telegram", enable: "TELEGRAM_ENABLED",
    fields: [
      f("TELEGRAM_BOT_TOKEN", "Bot token", "123456:ABC…", true),
      f("TELEGRAM_OPERATOR_ID", "Your user id", "123456789"),
      f("TELEGRAM_QUIET_HOURS", "Quiet hours", "22:00-07:00"),
      f("TELEGRAM_NOTIFY_KINDS", "Notify kinds", "errors,status"),
    ],
    footnote:
      "Token from @BotFather. Find your numeric id with @userinfobot — only this account is ever answered. First contact: open the bot and press /start once. Quiet hours hold status pings; errors break through.",
  },
  {
    id: "discord", title: "Discord", enable: "DISCORD_ENABLED",
    fields: [f("DISCORD_BOT_TOKEN", "Bot token", "MTA…", true), f("DISCORD_OPERATOR_ID", "Your user id", "123456789012345678")],
    footnote: "Developer Portal → Bot → token. Enable the Message Content intent. DMs only.",
  },
  {
    id: "slack", title: "Slack", enable: "SLACK_ENABLED",
    fields: [
      f("SLACK_BOT_TOKEN", "Bot token (xoxb-)", "xoxb-…", true),
      f("SLACK_APP_TOKEN", "App token (xapp-)", "xapp-…", true),
      f("SLACK_OPERATOR_ID", "Your member id", "U0123456789"),
    ],
    footnote: "Socket Mode (no public URL): enable Socket Mode, scopes chat:write + im:history + im:read, connections:write for the app token.",
  },
  {
    id: "signal", title: "Signal", enable: "SIGNAL_ENABLED",
    fields: [
      f("SIGNAL_HTTP_URL", "signal-cli REST URL", "http://127.0.0.1:8080"),
      f("SIGNAL_ACCOUNT", "Bot number", "+911234567890"),
      f("SIGNAL_OPERATOR_NUMBER", "Your number", "+919876543210"),
      f("SIGNAL_ALLOW_REMOTE_DAEMON", "Allow remote daemon (0/1)", "0"),
    ],
    footnote: "Runs against a local signal-cli REST daemon (it holds the Signal keys). Register/link the bot number there first.",
  },
  {
    id: "matrix", title: "Matrix", enable: "MATRIX_ENABLED",
    fields: [
      f("MATRIX_HOMESERVER", "Homeserver", "https://matrix.example.invalid"),
      f("MATRIX_ACCESS_TOKEN", "Access token", "syt_…", true),
      f("MATRIX_OPERATOR_ID", "Your Matrix id", "@you:example.invalid"),
    ],
    footnote: "Plain-text DMs via /sync (no E2EE for the bot account). Invites from your id are auto-joined.",
  },
  {
    id: "email", title: "Email", enable: "EMAIL_ENABLED",
    fields: [
      f("EMAIL_ADDRESS", "Bot address", "tarnagent@example.invalid"),
      f("EMAIL_SHARED_SECRET", "Message verification secret", "a long random phrase", true),
      f("EMAIL_PASSWORD", "App password", "app password", true),
      f("EMAIL_IMAP_HOST", "IMAP host", "imap.example.invalid"),
      f("EMAIL_SMTP_HOST", "SMTP host", "smtp.example.invalid"),
      f("EMAIL_SMTP_PORT", "SMTP port", "587"),
      f("EMAIL_IMAP_PORT", "IMAP port", "993"),
      f("EMAIL_OPERATOR_ADDRESS", "Your address", "you@example.invalid"),
    ],
    footnote: "IMAP poll + SMTP send. Use an app password (Gmail: 2FA → App passwords).",
  },
  {
    id: "irc", title: "IRC", enable: "IRC_ENABLED",
    fields: [
      f("IRC_SERVER", "Server", "irc.example.invalid"),
      f("IRC_PORT", "Port", "6697"),
      f("IRC_NICK", "Bot nick", "tarnagent-bot"),
      f("IRC_SHARED_SECRET", "Message verification secret", "a long random phrase", true),
      f("IRC_PASSWORD", "Server password (optional)", "", true),
      f("IRC_OPERATOR_NICK", "Your nick", "yournick"),
      f("IRC_CHANNEL", "Channel (announce-only)", "#tarnagent"),
      f("IRC_USE_TLS", "Use TLS (0/1)", "1"),
    ],
    footnote: "TLS on 6697 by default. DMs to the bot nick only; channel traffic is ignored.",
  },
  {
    id: "ntfy", title: "ntfy", enable: "NTFY_ENABLED",
    fields: [
      f("NTFY_SERVER_URL", "Server (HTTPS)", "https://ntfy.example.invalid"),
      f("NTFY_TOPIC", "Private reserved topic", "tarnagent-private"),
      f("NTFY_TOKEN", "Access token (required)", "tk_…", true),
    ],
    footnote: "Reserve the topic with anonymous access denied (deny-all), then use its owner’s access token. Sign in to the ntfy app to chat.",
  },
];

/** Every key of the channel table: the names asked about in one `secret_status` call. */
export const GATEWAY_KEYS: readonly string[] = CHANNELS.flatMap((c) => [c.enable, ...c.fields.map((x) => x.key)]);

export interface ChannelEntry {
  channel: string;
  enabled?: boolean | null;
  connected?: boolean | null;
  ready?: boolean | null;
  configured?: boolean | null;
  setup_required?: string | null;
  last_error?: string | null;
}

export const channelKeys = (c: Channel): string[] => [c.enable, ...c.fields.map((x) => x.key)];

/** Whether the switch shows on: the core's word, else the stored enabling key. */
export const channelOn = (entry: ChannelEntry | undefined, enableStored: boolean): boolean =>
  typeof entry?.enabled === "boolean" ? entry.enabled : enableStored;

export function channelDetail(entry: ChannelEntry | undefined, on: boolean): string {
  if (!entry) return on ? "On — core offline" : "Not set up";
  if (entry.setup_required) return `setup: ${entry.setup_required}`;
  if (entry.last_error) return entry.last_error;
  if (entry.connected) return "connected";
  if (entry.configured) return "configured (connecting…)";
  return "off";
}

/** Marked when on but neither connected nor ready. */
export const channelMarked = (entry: ChannelEntry | undefined, on: boolean): boolean =>
  on && !entry?.connected && !entry?.ready;

/** The channels the core reports that this build's table does not know. */
export const unknownChannels = (entries: readonly ChannelEntry[]): ChannelEntry[] =>
  entries.filter((e) => !CHANNELS.some((c) => c.id === e.channel.toLowerCase()));

/**
 * The `secret_set_many` values of a channel save: the enabling flag (stored,
 * else "1") and every field with text, trimmed. A blank field is left out so
 * that its stored value, a secret included, stays.
 */
export function channelSaveValues(c: Channel, flag: string | null | undefined, typed: Readonly<Record<string, string>>): Record<string, string> {
  const values: Record<string, string> = { [c.enable]: flag === "0" || flag === "1" ? flag : "1" };
  for (const field of c.fields) {
    const text = (typed[field.key] ?? "").trim();
    if (text !== "") values[field.key] = text;
  }
  return values;
}

/**
 * Deletes a channel's keys, the enabling key first, stopping at the first
 * failure; the gateway is reloaded either way so that it follows the vault.
 * Answers the failure's text, or null.
 */
export async function deleteChannel(c: Channel, invoke: Invoke, reload: () => Promise<unknown>): Promise<string | null> {
  const failed = await inOrder(channelKeys(c).map((name) => () => invoke("secret_delete", { scope: "gateway", name })));
  try {
    await reload();
  } catch (reason) {
    return failed ?? failureText(reason);
  }
  return failed;
}

// Telegram exports ---------------------------------------------------------------

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export const htmlExportsLine = (n: number): string =>
  `${n === 1 ? "1 export is" : `${n} exports are`} in HTML — re-export as JSON.`;

export function ocrLine(ocr: string | null | undefined): string {
  if (ocr === "tesseract") return "Screenshots are read with Tesseract.";
  return "Screenshots can't be read on this system. Install tesseract to read them; post text is still used.";
}

export function ageText(seconds: number): string {
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}

export interface TelegramChat {
  chat_id: string | number;
  name?: string | null;
  posts?: number;
  window_hours?: number;
  newest_ts?: number | null;
  screenshots_unread?: number;
  enabled?: boolean;
  vouched?: boolean;
}

export function chatLine(chat: TelegramChat, nowSeconds: number, ocrAvailable: boolean): string {
  const posts = plural(chat.posts ?? 0, "post", "posts");
  const newest = chat.newest_ts ? `newest ${ageText(Math.max(0, nowSeconds - chat.newest_ts))}` : "no posts yet";
  const unread = chat.screenshots_unread ?? 0;
  const shots = unread > 0 && ocrAvailable ? ` · ${plural(unread, "screenshot", "screenshots")} not read yet` : "";
  return `${posts} in ${chat.window_hours ?? 0} h · ${newest}${shots}`;
}

export const chatName = (chat: TelegramChat): string => chat.name || `Chat ${chat.chat_id}`;

export const spaced = (code: string): string => code.replace(/_/g, " ");

export const notSavedText = (error: string | null | undefined): string =>
  `Not saved: ${error ? spaced(error) : "the core refused the change"}.`;
