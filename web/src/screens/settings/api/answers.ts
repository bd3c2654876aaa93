// The answers settings reads, each declared once as a schema: host command
// answers through `settingsInvoke`, core answers through the bridge's checked
// call. The test kit's fixtures are parsed with the same table.
import { z } from "zod";
import { text, maybeText } from "../../../shared/schemas";
import { invoke } from "../../../host/host";
import { type OperationAnswer, type OperationCall, callChecked } from "../../../shell/bridge";
import type { CommandArgs, CommandName } from "../../../generated/commands";
import { AuthStateAnswer, CodexStatusAnswer, NullAnswer, ProfileGetAnswer, ProfileSaveAnswer, ProviderKeysAnswer } from "../../../shared/answers";

const count = z.number().int().nonnegative();

export const SettingsBootstrap = z.object({
  app: z.object({ version: text, build: z.union([z.number(), z.string()]).nullable().optional() }),
  account: z
    .object({ email: text, provider: text, connected_since: z.union([z.number(), z.string()]).nullable().optional() })
    .nullable()
    .optional(),
  platform: z
    .object({
      os: text.optional(),
      arch: maybeText,
      vault: maybeText,
      data_root: maybeText,
      hostname: maybeText,
      credentials_file: z.object({ path: text, set_aside: maybeText }).nullable().optional(),
    })
    .optional(),
  local_speech: z.boolean().optional(),
});
export type SettingsBootstrapInfo = z.infer<typeof SettingsBootstrap>;

export const SecretStatusAnswer = z.object({
  scope: text,
  secrets: z.array(z.object({ name: text, present: z.boolean(), enabled: z.boolean() })),
});
export type SecretStatus = z.infer<typeof SecretStatusAnswer>;

export const BrokerInventoryAnswer = z.object({ connections: count, cleanup_records: count });

export const DiagnosticPreviewAnswer = z.object({
  id: text,
  ref: text,
  text: text,
  bytes: z.number(),
  app_events: z.number().optional(),
  core_lines: z.number().optional(),
  app_version: text.optional(),
});

export const PathAnswer = z.string().nullable();

export const KiteStatusAnswer = z.object({
  connected: z.boolean(),
  fresh: z.boolean(),
  cleanup_pending: z.boolean().optional(),
  pinned: maybeText,
  expires_display: maybeText,
});

export const KiteActionAnswer = z
  .object({
    cancelled: z.boolean().optional(),
    ok: z.boolean().optional(),
    sync: z.object({ ok: z.boolean().optional(), imported: z.number().optional(), detail: maybeText }).nullable().optional(),
  })
  .nullable();

export const CsvFileAnswer = z
  .union([z.object({ name: text, text: text }), z.object({ error: text, size: z.number().optional(), limit: z.number().optional() })])
  .nullable();

export const GatewayValuesAnswer = z.record(z.string(), z.string());

export const ClipboardAnswer = z.string();

const probe = z.object({
  status: text,
  symbol: maybeText,
  exchange: maybeText,
  rows: z.number().nullable().optional(),
  probed_ts: z.number().nullable().optional(),
});
export const PluginRecord = z.object({
  id: text,
  name: text,
  summary: text.optional(),
  universe: text.optional(),
  kinds: z.array(text).optional(),
  badge: maybeText,
  license_class: maybeText,
  license_note: maybeText,
  installed: z.boolean().optional(),
  enabled: z.boolean().optional(),
  configured: z.boolean().optional(),
  auth: z.object({ type: text.optional() }).nullable().optional(),
  key_url: maybeText,
  hosts: z.array(text).optional(),
  probes: z.record(z.string(), probe).optional(),
  probe_sentence: maybeText,
  quota: z.object({ daily: z.number().optional(), unit: text.optional() }).nullable().optional(),
  quota_remaining: z.number().nullable().optional(),
  live_kinds: z.array(text).optional(),
  tools: z.array(text).optional(),
  permissions: z.record(z.string(), text).optional(),
  approved_until: z.record(z.string(), z.number()).optional(),
});
export const PluginsListAnswer = z.object({ plugins: z.array(PluginRecord) });

export const PluginPreviewAnswer = z.object({
  manifest: z.object({ id: text, name: text.optional(), kind: text.optional() }).passthrough(),
  hosts: z.array(text).optional(),
  routes: z.array(z.object({ method: text, path: text, id: text })).optional(),
  tools: z.array(text).optional(),
});
export type PluginPreview = z.infer<typeof PluginPreviewAnswer>;

export const SettingsCoreState = z.object({
  llm: z.object({ provider: z.string().nullable(), key_set: z.boolean(), model: maybeText, base_url: maybeText }),
  version: maybeText,
  mode: maybeText,
  caps_locked: z.boolean().optional(),
  uptime_s: z.number().optional(),
});

export const PortfolioStateAnswer = z.object({
  holdings: z.array(z.object({ venue: maybeText, source: maybeText })).optional(),
});
export const SyncAnswer = z.object({
  ok: z.boolean().optional(),
  detail: maybeText,
  imported: z.number().optional(),
  added: z.number().optional(),
});
export const GatewayStateAnswer = z.object({
  channelList: z.array(
    z.object({
      channel: text,
      enabled: z.boolean().nullable().optional(),
      connected: z.boolean().nullable().optional(),
      ready: z.boolean().nullable().optional(),
      configured: z.boolean().nullable().optional(),
      setup_required: maybeText,
      last_error: maybeText,
    }),
  ),
});
export const OkAnswer = z.object({ ok: z.boolean().optional(), detail: maybeText, error: maybeText }).passthrough();
export const TelegramStateAnswer = z.object({
  ok: z.boolean(),
  error: maybeText,
  folder: maybeText,
  folder_missing: z.boolean().optional(),
  chats: z
    .array(
      z.object({
        chat_id: z.union([z.string(), z.number()]),
        name: maybeText,
        posts: z.number().optional(),
        window_hours: z.number().optional(),
        newest_ts: z.number().nullable().optional(),
        screenshots_unread: z.number().optional(),
        enabled: z.boolean().optional(),
        vouched: z.boolean().optional(),
      }),
    )
    .optional(),
  html_exports: z.number().optional(),
  ocr: maybeText,
  gaps: z.array(text).optional(),
});
export type TelegramState = z.infer<typeof TelegramStateAnswer>;

/** Every answer settings reads, by command or operation name. */
export const SETTINGS_ANSWERS = {
  bootstrap: SettingsBootstrap,
  auth_state: AuthStateAnswer,
  sign_out: NullAnswer,
  account_delete: NullAnswer,
  reveal_path: NullAnswer,
  broker_credential_status: BrokerInventoryAnswer,
  secret_status: SecretStatusAnswer,
  secret_set: NullAnswer,
  secret_set_many: NullAnswer,
  secret_delete: NullAnswer,
  secret_set_enabled: NullAnswer,
  gateway_values: GatewayValuesAnswer,
  llm_provider_keys: ProviderKeysAnswer,
  llm_provider_key_set: NullAnswer,
  llm_provider_activate: NullAnswer,
  llm_provider_remove: NullAnswer,
  codex_auth_status: CodexStatusAnswer,
  clipboard_read: ClipboardAnswer,
  clipboard_write: NullAnswer,
  open_external: NullAnswer,
  diagnostics_preview: DiagnosticPreviewAnswer,
  diagnostics_export: PathAnswer,
  diagnostics_reveal: NullAnswer,
  core_restart: NullAnswer,
  import_csv: CsvFileAnswer,
  kite_status: KiteStatusAnswer,
  kite_credentials_entry: KiteActionAnswer,
  kite_login_start: KiteActionAnswer,
  kite_exchange: KiteActionAnswer,
  kite_disconnect: z.unknown(),
  broker_auth_cancel: NullAnswer,
  plugin_preview: PluginPreviewAnswer,
  plugin_install: z.unknown(),
  plugin_connect: z.unknown(),
  plugin_update: z.unknown(),
  plugin_recheck: z.unknown(),
  plugin_remove: z.unknown(),
  "state.get": SettingsCoreState,
  "plugins.list": PluginsListAnswer,
  "profile.get": ProfileGetAnswer,
  "profile.save": ProfileSaveAnswer,
  "profile.delete": OkAnswer,
  "portfolio.state": PortfolioStateAnswer,
  "portfolio.syncCsv": SyncAnswer,
  "portfolio.syncBroker": SyncAnswer,
  "gateway.state": GatewayStateAnswer,
  "gateway.reload": OkAnswer,
  "news.telegramState": TelegramStateAnswer,
  "news.telegramSet": TelegramStateAnswer,
} as const;

type Commands = CommandName & keyof typeof SETTINGS_ANSWERS;
type Operations = Exclude<keyof typeof SETTINGS_ANSWERS, CommandName>;
type ArgsOf<K extends CommandName> = CommandArgs[K] extends Record<string, never> ? [] : [args: CommandArgs[K]];

/** Calls a host command and checks its answer; a refusal rejects with the host's text. */
export async function settingsInvoke<K extends Commands>(cmd: K, ...args: ArgsOf<K>): Promise<z.infer<(typeof SETTINGS_ANSWERS)[K]>> {
  const answer = await invoke(cmd, ...args);
  const checked = (SETTINGS_ANSWERS[cmd] as z.ZodType).safeParse(answer);
  if (!checked.success) throw `The host sent an unreadable ${cmd} answer.`;
  return checked.data as z.infer<(typeof SETTINGS_ANSWERS)[K]>;
}

/** A core operation with its declared answer. */
export function settingsCall<K extends Operations>(operation: K, call: OperationCall = {}): Promise<OperationAnswer<z.infer<(typeof SETTINGS_ANSWERS)[K]>>> {
  return callChecked(SETTINGS_ANSWERS[operation] as z.ZodType, operation, call) as Promise<
    OperationAnswer<z.infer<(typeof SETTINGS_ANSWERS)[K]>>
  >;
}

/**
 * The host's facts for settings, asked anew: the launch's answer may predate
 * the sign-in, and then it names no account.
 */
export const settingsBootstrap = (): Promise<SettingsBootstrapInfo> => settingsInvoke("bootstrap");
