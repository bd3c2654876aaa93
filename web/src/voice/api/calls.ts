// Voice's way to the core and the host: the calls an opening of voice makes,
// and the reads its actions make stale.
import type { QueryClient } from "@tanstack/react-query";
import { invoke, listen } from "../../host/host";
import { RESEARCH_KEYS } from "../../screens/research/api/reads";
import { type OperationAnswer, type OperationCall, callOperation } from "../../shell/bridge";
import { nextRequestId } from "../../shell/requestIds";
import { transcribeArgs } from "../utterance";
import { VOICE_KEYS } from "./keys";
import { type LiveAnswer, liveAnswerSchema } from "./schemas";

const untyped = invoke as unknown as (cmd: string, args?: unknown) => Promise<unknown>;

/** Any core operation the engine asks for; it reads the answer itself. */
export const voiceCall = (operation: string, call?: OperationCall): Promise<OperationAnswer<unknown>> => callOperation(operation, call);

/** Any host command the engine asks for (speech, cancelling). */
export const voiceInvoke = (command: string, args?: Record<string, unknown>): Promise<unknown> => untyped(command, args);

/** One frame of the live stream; a refusal fails. */
export async function sendLiveFrame(sessionId: string, pcm: string, end: boolean): Promise<LiveAnswer> {
  const answer = await callOperation("voice.live", {
    body: { session_id: sessionId, pcm, sample_rate: 16_000, channels: 1, end },
  });
  if (answer.status >= 400) throw new Error(`voice.live answered ${answer.status}`);
  return liveAnswerSchema.parse(answer.data);
}

/** The host's transcript of one utterance, raw. */
export const transcribeLocally = (pcm: Int16Array, hints: string[]): Promise<unknown> =>
  untyped("speech_transcribe", transcribeArgs(pcm, hints, nextRequestId()));

/** Whether the host speaks and listens locally; false when it cannot say. */
export async function readLocalSpeech(): Promise<boolean> {
  const boot = (await untyped("bootstrap").catch(() => null)) as { local_speech?: unknown } | null;
  return boot?.local_speech === true;
}

/** Warms the live stream up; its failure shows later, when the stream is used. */
export const prepareLive = (): void => void untyped("voice_live_prepare").catch(() => {});

/** The host's speech pulses (started, ended), until the returned stop is called. */
export const onSpeechPulse = (handler: (kind: unknown) => void) => listen<{ kind?: unknown }>("speech://pulse", (e) => handler(e.payload?.kind));

/** Whether the named voice keys are in the vault; null when the vault cannot say. */
export const readKeyStatus = (names: string[]): Promise<unknown> => untyped("secret_status", { scope: "voice", names }).catch(() => null);

/** The core's state, shared for 10 s between openings; null when it cannot be read. */
export const readCoreState = (queryClient: QueryClient): Promise<unknown> =>
  queryClient
    .fetchQuery({ queryKey: VOICE_KEYS.state, queryFn: async () => (await callOperation("state.get")).data, staleTime: 10_000 })
    .catch(() => null);

/** Starts a dossier's research again; true when the core took it. */
export async function restartResearch(subject: string): Promise<boolean> {
  const answer = await callOperation<{ ok?: boolean }>("research.restart", { body: { subject } });
  return answer.status < 400 && answer.data?.ok !== false;
}

/** Every research read is read again. */
export const refreshResearch = (queryClient: QueryClient): void => void queryClient.invalidateQueries({ queryKey: ["research"] });

/** Asks the core to check its providers anew, then reads the capability again. */
export async function recheckProviders(queryClient: QueryClient): Promise<void> {
  await callOperation("providers.capability", { query: { force: "1" } });
  await queryClient.invalidateQueries({ queryKey: RESEARCH_KEYS.capability });
}
