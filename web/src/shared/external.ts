// Links that leave the app open in the desktop's browser through the host;
// a refusal is dropped, as the page has nothing to add to it.
import { invoke } from "../host/host";

export const openExternal = (url: string) => invoke("open_external", { url }).catch(() => {});
