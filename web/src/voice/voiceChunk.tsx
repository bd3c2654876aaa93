// The voice chunk: the overlay and the presence, loaded on first use of voice.
export { VoiceOverlay } from "./VoiceOverlay";
