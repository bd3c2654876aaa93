// The pane's fixed wording, shared by its parts and read by tests, and the
// local-time form a capability check's timestamp is shown in.
export const PLUGINS_TEXT = {
  offline: "Connect to the local core to manage plugins.",
  emptyInstalled: "Your financial sources belong here.",
  noMatch: "No matching plugins.",
  emptyHint: "Add a provider from Marketplace, or connect your own OpenAPI or read-only MCP source.",
  removeAsk: "Revokes this plugin and removes its saved API key. Sources already recorded in research stay available.",
  foot: "Read-only research. Keys are stored in this computer's credential vault and sent directly to the provider when authenticating.",
} as const;

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
export function probeTime(ts: number): string {
  const d = new Date(ts * 1000);
  const h = d.getHours() % 12 || 12;
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()} at ${h}:${String(d.getMinutes()).padStart(2, "0")} ${d.getHours() < 12 ? "AM" : "PM"}`;
}
