// Links that leave the app open in the desktop's browser through the host.
// `openLink` rejects with the host's refusal for a caller that says so;
// `openExternal` drops it, for the links that have nothing to add.
import { invoke } from "../host/host";

export const openLink = (url: string) => invoke("open_external", { url });
export const openExternal = (url: string) => openLink(url).catch(() => {});
