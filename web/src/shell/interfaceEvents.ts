// Interface events: the only ids the page ever records, the operations that
// record one when called, and the recording itself (failures ignored).
import { INTERFACE_EVENT_IDS } from "../generated/events";
import { invoke } from "../host/host";

export const INTERFACE_EVENTS: ReadonlySet<string> = new Set<string>(INTERFACE_EVENT_IDS);

export const OPERATION_EVENTS: Readonly<Record<string, string>> = {
  "chat.send": "chat.send",
  "chat.historyClear": "chat.clear",
  "chat.sessionDelete": "chat.clear",
  "profile.save": "profile.save",
  "profile.delete": "profile.delete",
  "research.advance": "research.advance",
  "research.audit": "research.audit",
  "research.restart": "research.restart",
  "research.redoStage": "research.redo",
  "research.inputSubmit": "research.inputs",
  "research.report": "research.export",
  "portfolio.syncCsv": "portfolio.import",
  "portfolio.syncBroker": "portfolio.sync",
  "portfolio.syncActivity": "portfolio.sync",
  "brokers.sync": "broker.sync",
  "marketMove.run": "market.run",
};

/** Sends an allow-listed id to the host's event log; anything else is dropped here. */
export function recordInterfaceEvent(id: string): void {
  if (!INTERFACE_EVENTS.has(id)) return;
  invoke("diagnostics_event", { event: id }).catch(() => {});
}

interface Recorded {
  selection: string;
  settingsPane: string | null;
  phase: string;
  voiceOpen: boolean;
  newsUpdateTick: number;
  lastError: string | null;
}

/** The event ids one store change records, in order. */
export function interfaceEventsFor(prev: Recorded, next: Recorded): string[] {
  const ids: string[] = [];
  if (next.selection !== prev.selection) ids.push(`nav.${next.selection}`);
  if (next.settingsPane !== prev.settingsPane && next.settingsPane) ids.push(`settings.${next.settingsPane}`);
  if (next.phase !== prev.phase) ids.push(`phase.${next.phase}`);
  if (next.voiceOpen !== prev.voiceOpen) ids.push(next.voiceOpen ? "voice.open" : "voice.close");
  if (next.newsUpdateTick !== prev.newsUpdateTick) ids.push("news.refresh");
  if (next.lastError !== prev.lastError && next.lastError) ids.push("ui.error");
  return ids;
}
