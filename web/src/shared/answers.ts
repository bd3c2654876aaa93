// The account and setup answers that the first-run screens and settings both
// read, each declared once as a schema.
// Host command answers go through `invokeChecked` and core answers through the
// bridge's checked call, both with these schemas; the test kit's fixtures are
// parsed with the same table, so a fixture cannot drift from what the page
// accepts.
import { z } from "zod";
import { text, maybeText, maybeNumber as pct } from "./schemas";
import { type OperationAnswer, type OperationCall, callChecked } from "../shell/bridge";
import { invoke } from "../host/host";
import { launchBootstrap } from "../shell/launch";
import type { CommandArgs, CommandName } from "../generated/commands";


export const BootstrapAnswer = z.object({
  app: z.object({ version: text, build: z.union([z.number(), z.string()]).nullable().optional() }),
  account: z.object({ email: text, provider: text, connected_since: maybeText }).nullable().optional(),
  auth_config: z.object({ apple: z.boolean().optional() }).optional(),
  platform: z
    .object({
      os: text.optional(),
      credentials_file: z.object({ path: text, set_aside: maybeText }).nullable().optional(),
      linux_install: z
        .object({
          mode: text.optional(),
          distro: maybeText,
          fusermount: z.boolean().optional(),
          dev_fuse: z.boolean().optional(),
          appimage: maybeText,
          appdir: maybeText,
        })
        .nullable()
        .optional(),
    })
    .optional(),
});
export type Bootstrap = z.infer<typeof BootstrapAnswer>;

/** A data folder the host refused as not the user's alone: why, and what to do about it. */
export const FolderRefusalAnswer = z.object({ sentence: text, guidance: z.string().nullable() });
export type FolderRefusal = z.infer<typeof FolderRefusalAnswer>;

export const AuthStateAnswer = z.object({
  session: z.enum(["verified", "retry", "expired", "none"]),
  signout_pending: z.boolean(),
  notice: z.string().nullable(),
  /** Present only while the data folder stays refused; gone once a retry finds it mended. */
  refusal: FolderRefusalAnswer.optional(),
});
export type AuthState = z.infer<typeof AuthStateAnswer>;

export const PasswordAnswer = z.object({ status: z.enum(["check_email", "signed_in"]), message: text });
export const GoogleStartAnswer = text;
export const DeviceStartAnswer = z.object({ user_code: text, verification_uri: text, expires_in: z.number() });
export type DeviceStart = z.infer<typeof DeviceStartAnswer>;
export const NullAnswer = z.null();

export const CodexStatusAnswer = z.object({
  status: text,
  detail: z.string().nullable(),
  expires_at: z.number().nullable(),
});
export type CodexStatus = z.infer<typeof CodexStatusAnswer>;

export const ProviderKeysAnswer = z.array(z.object({ provider: text, stored: z.boolean(), active: z.boolean() }));

export const HeronImportAnswer = z
  .object({
    display_name: maybeText,
    ui_zoom: z.number().nullable().optional(),
    news_market: maybeText,
    news_show_thumbnails: z.boolean().nullable().optional(),
    chat_session_id: maybeText,
    selection: maybeText,
    settings_pane: maybeText,
    model_by_provider: z.record(z.string(), z.unknown()).nullable().optional(),
    audio_input_uid: maybeText,
    audio_input_name: maybeText,
  })
  .nullable();
export type HeronSettings = NonNullable<z.infer<typeof HeronImportAnswer>>;

export const CoreStateAnswer = z.object({
  llm: z.object({ provider: z.string().nullable(), key_set: z.boolean() }),
});

export const CodexLoginAnswer = z.object({
  ok: z.boolean(),
  user_code: maybeText,
  verification_uri: maybeText,
  error: maybeText,
});

export const ProfileRecord = z.object({
  horizon: maybeText,
  goals: z.array(text).optional(),
  markets: z.array(text).optional(),
  experience: maybeText,
  interests: z.array(text).optional(),
  update_frequency: maybeText,
  risk_comfort: maybeText,
  consent: z.boolean().optional(),
  standing_benchmark: maybeText,
  core_pct: pct,
  satellite_pct: pct,
  cash_pct: pct,
  single_name_cap_pct: pct,
  sector_cap_pct: pct,
  home_currency: maybeText,
  tax_regime: maybeText,
  too_hard: z.array(text).optional(),
  exclusions: z.array(text).optional(),
  created_ts: z.union([z.number(), z.string()]).nullable().optional(),
});
export type Profile = z.infer<typeof ProfileRecord>;
export const ProfileGetAnswer = z.object({ profile: ProfileRecord.nullable() });
export const ProfileSaveAnswer = z.object({ ok: z.boolean() });

/** Every answer the first-run screens read, by command or operation name. */
export const ANSWERS = {
  bootstrap: BootstrapAnswer,
  auth_state: AuthStateAnswer,
  session_verify: AuthStateAnswer,
  sign_out: NullAnswer,
  account_password: PasswordAnswer,
  oauth_google_start: GoogleStartAnswer,
  oauth_google_paste: NullAnswer,
  oauth_google_device_start: DeviceStartAnswer,
  oauth_apple_start: NullAnswer,
  oauth_cancel: NullAnswer,
  core_ensure_started: NullAnswer,
  open_external: NullAnswer,
  clipboard_write: NullAnswer,
  secret_set_many: NullAnswer,
  codex_auth_status: CodexStatusAnswer,
  llm_provider_keys: ProviderKeysAnswer,
  heron_import: HeronImportAnswer,
  "state.get": CoreStateAnswer,
  "llm.codexLogin": CodexLoginAnswer,
  "profile.get": ProfileGetAnswer,
  "profile.save": ProfileSaveAnswer,
} as const;

type ArgsOf<K extends CommandName> = CommandArgs[K] extends Record<string, never> ? [] : [args: CommandArgs[K]];

/** Calls a host command and checks its answer; a refusal rejects with the host's text. */
export async function invokeChecked<K extends CommandName & keyof typeof ANSWERS>(
  cmd: K,
  ...args: ArgsOf<K>
): Promise<z.infer<(typeof ANSWERS)[K]>> {
  const answer = await invoke(cmd, ...args);
  const checked = ANSWERS[cmd].safeParse(answer);
  if (!checked.success) {
    const issue = checked.error.issues[0];
    const where = issue && issue.path.length > 0 ? ` at ${issue.path.map(String).join(".")}` : "";
    throw `The host sent an unreadable ${cmd} answer${where}.`;
  }
  return checked.data as z.infer<(typeof ANSWERS)[K]>;
}

/** A core operation with its declared answer. */
export function callAnswer<K extends "state.get" | "llm.codexLogin" | "profile.get" | "profile.save">(
  operation: K,
  call: OperationCall = {},
): Promise<OperationAnswer<z.infer<(typeof ANSWERS)[K]>>> {
  return callChecked(ANSWERS[operation], operation, call) as Promise<OperationAnswer<z.infer<(typeof ANSWERS)[K]>>>;
}

/**
 * The install and storage facts of `bootstrap`: the launch's answer when it
 * is readable, else asked again.
 */
export async function bootstrapFacts(): Promise<Bootstrap> {
  const known = BootstrapAnswer.safeParse(launchBootstrap());
  return known.success ? known.data : invokeChecked("bootstrap");
}
