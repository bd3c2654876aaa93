// The news screen's user texts.
export const MARKETS = [
  ["india", "India"],
  ["macro", "Macro"],
  ["risk", "World risk"],
] as const;

export const GATHER_FAILED = "The news refresh failed. Saved stories are still available.";
export const SAVED_PREFIX = "Showing saved stories.";
export const UNREACHABLE = "The wire could not be reached.";
export const FOOT = "News informs research. It never places, sizes, or alters a trade.";
export const THUMBS_ON_TIP = "Thumbnails on — loading an image reveals your IP to that publisher's CDN. Click to disable.";
export const THUMBS_OFF_TIP = "Thumbnails off — click to enable image loading.";
export const UPDATE_TIP = (keys: string) => `Force a gather now (${keys}) — restarts the refresh countdown`;
export const EMPTY_LISTENING = "The wire keeps listening — new coverage appears here automatically.";
export const OFFLINE_TEXT = "The local core is offline. The wire opens automatically once it connects.";
export const GAVE_UP_TEXT = "Three consecutive short runs. Fix the reported error and restart.";
