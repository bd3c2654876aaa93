// An assistant caption. Shown as plain text: model output never becomes markup.
export function VoiceCaption({ text }: { text: string }) {
  return <p className="voice-caption__text">{text}</p>;
}
