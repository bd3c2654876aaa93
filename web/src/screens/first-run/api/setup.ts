// Setup's reads and its one write: whether a model is already connected, the
// model choice saved to the vault, and the profile that decides what follows.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { callAnswer, invokeChecked } from "../../../shared/answers";
import { runHeronImport } from "./heron";

/** Whether a model is already connected, so setup can be skipped. */
export async function alreadyConnected(): Promise<boolean> {
  await runHeronImport();
  const { llm } = (await callAnswer("state.get")).data;
  if (llm.provider === "codex") return (await invokeChecked("codex_auth_status")).status === "approved";
  if (!llm.provider || !llm.key_set) return false;
  const keys = await invokeChecked("llm_provider_keys");
  return keys.some((k) => k.provider === llm.provider && k.stored && k.active);
}

/** Whether the user already has a research profile. */
export const hasProfile = async (): Promise<boolean> => Boolean((await callAnswer("profile.get")).data.profile);

/** Stores the model choice (provider, model, address, key); a stored choice changes the core's state. */
export function useSaveModelChoice() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (values: Record<string, string>) => invokeChecked("secret_set_many", { scope: "llm", values }),
    onSuccess: () => void queryClient.invalidateQueries({ queryKey: ["state"] }),
  });
}
