// The account pane's host calls: the broker key inventory it shows, opening
// the data folder, and deleting the account (what the page does after a
// deletion is the caller's, see leaving.ts).
import { useQuery } from "@tanstack/react-query";
import { invoke } from "../../../host/host";
import { settingsInvoke } from "./answers";

export const useBrokerInventory = () =>
  useQuery({ queryKey: ["settings", "broker_credential_status"], queryFn: () => settingsInvoke("broker_credential_status"), retry: false });

export const revealDataFolder = () => invoke("reveal_path");
export const deleteAccount = () => invoke("account_delete");
