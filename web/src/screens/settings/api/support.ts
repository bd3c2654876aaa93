// The diagnostic report's host calls: build a preview, save it under a name
// the user picks (null when the dialog was cancelled), show the saved file.
import { invoke } from "../../../host/host";
import { settingsInvoke } from "./answers";

export const previewReport = () => settingsInvoke("diagnostics_preview");
export const exportReport = (reportId: string) => settingsInvoke("diagnostics_export", { reportId });
export const revealReport = (path: string) => invoke("diagnostics_reveal", { path });
