// The plugins pane's host calls. A key typed for a plugin goes with the call
// that needs it and nowhere else; an empty key is not sent.
import { invoke } from "../../../host/host";

const withKey = (key: string | null | undefined) => (key ? { key } : {});

export const connectPlugin = (id: string, installed: boolean, key?: string) => invoke("plugin_connect", { id, installed, ...withKey(key) });
export const recheckPlugin = (id: string) => invoke("plugin_recheck", { id });
export const updatePlugin = (id: string, fields: unknown) => invoke("plugin_update", { id, fields });
export const installPlugin = (preview: unknown, key?: string) => invoke("plugin_install", { preview, ...withKey(key) });
export const removePlugin = (id: string, needsKey: boolean) => invoke("plugin_remove", { id, needsKey });
