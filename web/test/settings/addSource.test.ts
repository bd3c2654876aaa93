import { describe, expect, it } from "vitest";
import type { PluginPreview } from "../../src/screens/settings/api/answers";
import { type AddEvent, type AddState, addTransition, initialAdd } from "../../src/screens/settings/pluginsPane/addSource";

const REVIEW: PluginPreview = { manifest: { id: "mine" }, hosts: ["api.example.test"], tools: ["get_quote"] };
const start = (over: Partial<AddState> = {}): AddState => ({ ...initialAdd(), ...over });
const withForm = (patch: Partial<AddState["form"]>, over: Partial<AddState> = {}): AddState => start({ form: { ...initialAdd().form, ...patch }, ...over });
const play = (from: AddState, events: AddEvent[]) => events.reduce(addTransition, from);

describe("adding one's own source", () => {
  const rows: [name: string, from: AddState, events: AddEvent[], want: Partial<AddState>][] = [
    ["an edit keeps the fields it does not name", withForm({ name: "Mine", url: "https://x.test" }), [{ type: "edited", patch: { name: "Yours" } }], { form: { ...initialAdd().form, name: "Yours", url: "https://x.test" } }],
    ["a query key has no MCP form, so switching to MCP drops it", withForm({ auth: "query" }), [{ type: "transport", transport: "mcp" }], { form: { ...initialAdd().form, transport: "mcp", auth: "none" } }],
    ["a header key survives the switch to MCP", withForm({ auth: "header" }), [{ type: "transport", transport: "mcp" }], { form: { ...initialAdd().form, transport: "mcp", auth: "header" } }],
    ["a refused form says why and sends nothing", start(), [{ type: "refused", error: "Response mapping isn't valid JSON." }], { busy: false, error: "Response mapping isn't valid JSON.", review: null }],
    ["previewing clears the last error and holds the button", start({ error: "old" }), [{ type: "previewing" }], { busy: true, error: null }],
    ["a preview opens the review and frees the controls", start(), [{ type: "previewing" }, { type: "reviewed", review: REVIEW }], { busy: false, error: null, review: REVIEW }],
    ["a failed preview stays on the form and re-arms it", start(), [{ type: "previewing" }, { type: "previewFailed", error: "unreachable" }], { busy: false, error: "unreachable", review: null }],
    ["editing after review goes back to the form with the typing kept", withForm({ name: "Mine" }, { review: REVIEW }), [{ type: "backToForm" }], { review: null, form: { ...initialAdd().form, name: "Mine" } }],
    ["installing clears the last error and holds the button", start({ review: REVIEW, error: "old" }), [{ type: "installing" }], { busy: true, error: null, review: REVIEW }],
    ["a failed install stays on the review so it can be retried", start({ review: REVIEW }), [{ type: "installing" }, { type: "installFailed", error: "vault locked" }], { busy: false, error: "vault locked", review: REVIEW }],
  ];
  it.each(rows)("%s", (name, from, events, want) => {
    const got = play(from, events);
    for (const [key, value] of Object.entries(want)) expect(got[key as keyof AddState], `${name}: ${key}`).toEqual(value);
  });

  it("leaves the state it was given untouched", () => {
    const from = withForm({ name: "Mine" });
    const copy = structuredClone(from);
    addTransition(from, { type: "edited", patch: { name: "Yours" } });
    addTransition(from, { type: "previewing" });
    expect(from, "the earlier state").toEqual(copy);
  });
});
