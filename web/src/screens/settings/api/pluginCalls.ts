// The plugins pane's host calls. A key typed for a plugin goes with the call
// that needs it and nowhere else; an empty key is not sent.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { invoke } from "../../../host/host";
import { failureText } from "../../../shared/schemas";
import { type TelegramState, settingsCall, settingsInvoke } from "./answers";
import { notSavedText } from "./connections";
import { KEYS } from "./reads";

const withKey = (key: string | null | undefined) => (key ? { key } : {});

export const connectPlugin = (id: string, installed: boolean, key?: string) => invoke("plugin_connect", { id, installed, ...withKey(key) });
export const recheckPlugin = (id: string) => invoke("plugin_recheck", { id });
export const updatePlugin = (id: string, fields: unknown) => invoke("plugin_update", { id, fields });
export const installPlugin = (preview: unknown, key?: string) => invoke("plugin_install", { preview, ...withKey(key) });
export const removePlugin = (id: string, needsKey: boolean) => invoke("plugin_remove", { id, needsKey });

/**
 * A plugin action: marks the plugin busy, keeps a failure as the pane's error.
 * The plugin list is read again once the action settles, failed or not.
 */
export function usePluginActions() {
  const queryClient = useQueryClient();
  const [busyId, setBusyId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { mutateAsync } = useMutation({
    mutationFn: (body: () => Promise<unknown>) => body(),
    onSettled: () => void queryClient.invalidateQueries({ queryKey: [...KEYS.plugins] }),
  });
  const act = async (id: string, body: () => Promise<unknown>): Promise<boolean> => {
    setBusyId(id);
    setError(null);
    try {
      await mutateAsync(body);
      return true;
    } catch (reason) {
      setError(failureText(reason));
      return false;
    } finally {
      setBusyId(null);
    }
  };
  return { busyId, error, act };
}

/** What a plugin's package would install, asked before installing it. */
export const previewPlugin = (body: Record<string, unknown>) => settingsInvoke("plugin_preview", { body });

const TELEGRAM_KEY = ["news.telegramState"] as const;

export const useTelegramState = (connected: boolean) =>
  useQuery({
    queryKey: TELEGRAM_KEY,
    queryFn: async ({ signal }) => (await settingsCall("news.telegramState", { signal })).data,
    enabled: connected,
  });

/** Changes the Telegram export settings; the answer is the new state, kept as the read's data. */
export function useTelegramSet() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (body: Record<string, unknown>) => {
      await queryClient.cancelQueries({ queryKey: TELEGRAM_KEY });
      const { data } = await settingsCall("news.telegramSet", { body });
      if (!data.ok) throw notSavedText(data.error);
      return data;
    },
    onSuccess: (data) => queryClient.setQueryData<TelegramState>(TELEGRAM_KEY, data),
  });
}
