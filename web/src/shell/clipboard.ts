// Copying text: the page's own clipboard first, the host's when the page may
// not. A refusal rejects with the host's sentence (for example "That is too
// much text to copy."), which the caller shows; it is never a success.
import { invoke } from "../host/host";

export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    await invoke("clipboard_write", { text });
  }
}
