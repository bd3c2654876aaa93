// One opening of voice: the engine, the listening and what the overlay shows
// beside them (local speech, the live notices, the level). Made when the
// overlay mounts and torn down when it unmounts.
import type { QueryClient } from "@tanstack/react-query";
import { ui } from "../shell/store";
import {
  onSpeechPulse,
  prepareLive,
  readCoreState,
  readKeyStatus,
  readLocalSpeech,
  sendLiveFrame,
  transcribeLocally,
} from "./api/calls";
import { contextualStrings, pcmToBase64 } from "./audio";
import { startCapture } from "./capture";
import { VoiceEngine, sessionFailureText } from "./engine";
import { VoiceListening } from "./listening";
import { transcriptText } from "./utterance";
import { engineDeps, holdingHints } from "./wiring";

export const VOICE_DRAFT_KEY = "voice:draft";
export const LIVE_KEY_NAME = "VOICE_GEMINI_API_KEY";

export interface SessionExtras {
  localSpeech: boolean | null;
  keyMissing: boolean;
  llmKey: boolean | null;
  sessionFailed: boolean;
  /** The refusal that kept the session from opening, when it was more than the core starting. */
  sessionError: string | null;
  privacy: string | null;
  notice: string | null;
  level: number;
  liveCaption: string;
  readAloud: boolean;
}

export class VoiceSession {
  readonly engine: VoiceEngine;
  readonly listening: VoiceListening;
  private extras: SessionExtras = {
    localSpeech: null,
    keyMissing: false,
    llmKey: null,
    sessionFailed: false,
    sessionError: null,
    privacy: null,
    notice: null,
    level: 0,
    liveCaption: "",
    readAloud: false,
  };
  private readonly listeners = new Set<() => void>();
  private closed = false;
  private unlisten: (() => Promise<void>) | null = null;
  private stopDraftSync: () => void;

  constructor(private readonly queryClient: QueryClient) {
    const saved = ui().workspace[VOICE_DRAFT_KEY];
    this.engine = new VoiceEngine(
      engineDeps({
        queryClient,
        localSpeech: () => this.extras.localSpeech === true,
        readAloud: () => this.extras.readAloud,
        llmKey: () => this.extras.llmKey,
      }),
      typeof saved === "string" ? saved : "",
    );
    let draft = this.engine.getView().draft;
    this.stopDraftSync = this.engine.subscribe(() => {
      const next = this.engine.getView().draft;
      if (next !== draft) {
        draft = next;
        ui().setWorkspace(VOICE_DRAFT_KEY, next);
      }
    });
    this.listening = new VoiceListening(this.engine, {
      startCapture: (sink) => startCapture(sink, ui().micDeviceId),
      liveFrame: (sessionId, pcm, end) => sendLiveFrame(sessionId, pcmToBase64(pcm), end),
      transcribe: async (pcm) => {
        const hints = contextualStrings(holdingHints(queryClient));
        return transcriptText(await transcribeLocally(pcm, hints));
      },
      localSpeech: () => this.extras.localSpeech === true,
      onNotice: (notice) => this.patch({ notice }),
      onPrivacy: (privacy) => this.patch({ privacy }),
      onLevel: (level) => this.patch({ level }),
      onLiveCaption: (liveCaption) => this.patch({ liveCaption }),
    });
  }

  getExtras = (): SessionExtras => this.extras;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private patch(p: Partial<SessionExtras>): void {
    this.extras = { ...this.extras, ...p };
    for (const l of [...this.listeners]) l();
  }

  setReadAloud(readAloud: boolean): void {
    this.patch({ readAloud });
  }

  /** Opens voice: local speech, the live key, the model key, the session, then listening. */
  async start(): Promise<void> {
    const localSpeech = await readLocalSpeech();
    if (this.closed) return;
    this.patch({ localSpeech });
    prepareLive();
    void onSpeechPulse((kind) => this.engine.pulse(kind))
      .then((stop) => {
        if (this.closed) void stop();
        else this.unlisten = stop;
      })
      .catch(() => {});
    const [secrets, state] = await Promise.all([
      readKeyStatus([LIVE_KEY_NAME]),
      readCoreState(this.queryClient),
    ]);
    if (this.closed) return;
    const present = (secrets as { secrets?: Array<{ name?: string; present?: boolean }> } | null)?.secrets?.some(
      (s) => s.name === LIVE_KEY_NAME && s.present === true,
    );
    const llm = (state as { llm?: { key_set?: unknown } } | null)?.llm;
    this.patch({
      keyMissing: secrets !== null && present !== true,
      llmKey: typeof llm?.key_set === "boolean" ? llm.key_set : null,
    });
    let sessionId: string;
    try {
      sessionId = await this.engine.ensureSession();
    } catch (reason) {
      if (!this.closed) this.patch({ sessionFailed: true, sessionError: sessionFailureText(reason) });
      return;
    }
    if (this.closed) return;
    this.patch({ sessionFailed: false, sessionError: null });
    await this.listening.begin(sessionId, this.engine.transport);
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    this.stopDraftSync();
    void this.unlisten?.();
    await this.listening.close();
    await this.engine.close();
  }
}
