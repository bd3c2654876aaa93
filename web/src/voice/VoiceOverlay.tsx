// The voice overlay and the presence: one piece, mounted while voice is open
// and hidden (not closed) while the palette shows. Everything the model sent
// is rendered as text.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { VoicePanel } from "./panel/VoicePanel";
import { VoiceSession } from "./session";
import "./voice.css";

export { SOURCE_FAILED_TEXT } from "./panel/AnswerArea";

function useVoiceSession(): VoiceSession | null {
  const queryClient = useQueryClient();
  const [session, setSession] = useState<VoiceSession | null>(null);
  useEffect(() => {
    const made = new VoiceSession(queryClient);
    setSession(made);
    void made.start();
    return () => void made.close();
  }, [queryClient]);
  return session;
}

export function VoiceOverlay({ hidden }: { hidden: boolean }) {
  const session = useVoiceSession();
  if (!session) return null;
  return <VoicePanel session={session} hidden={hidden} />;
}
