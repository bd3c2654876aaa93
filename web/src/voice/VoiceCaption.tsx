// An assistant caption, drawn by the chat's Markdown renderer: its elements
// are built by React, links go out only through the safe-link rule and raw
// markup stays text.
import { Markdown } from "../shared/markdown/Markdown";

export function VoiceCaption({ text }: { text: string }) {
  return (
    <div className="voice-caption__text">
      <Markdown text={text} />
    </div>
  );
}
