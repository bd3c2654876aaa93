// The add-your-own-source sheet as a small state machine: the form, the one
// request in flight, the last error, and the preview under review. Kept pure
// so each step can be checked without a host.
import type { PluginPreview } from "../api/answers";
import { type AddForm, type Transport, emptyAddForm, withTransport } from "../plugins";

export type AddState = { form: AddForm; busy: boolean; error: string | null; review: PluginPreview | null };

export type AddEvent =
  | { type: "edited"; patch: Partial<AddForm> }
  | { type: "transport"; transport: Transport }
  /** The form could not be turned into a request; nothing was sent. */
  | { type: "refused"; error: string }
  | { type: "previewing" }
  | { type: "reviewed"; review: PluginPreview }
  | { type: "previewFailed"; error: string }
  | { type: "backToForm" }
  | { type: "installing" }
  | { type: "installFailed"; error: string };

export const initialAdd = (): AddState => ({ form: emptyAddForm(), busy: false, error: null, review: null });

export function addTransition(s: AddState, e: AddEvent): AddState {
  switch (e.type) {
    case "edited":
      return { ...s, form: { ...s.form, ...e.patch } };
    case "transport":
      return { ...s, form: withTransport(s.form, e.transport) };
    case "refused":
      return { ...s, error: e.error };
    case "previewing":
    case "installing":
      return { ...s, busy: true, error: null };
    case "reviewed":
      return { ...s, busy: false, review: e.review };
    case "previewFailed":
    case "installFailed":
      return { ...s, busy: false, error: e.error };
    case "backToForm":
      return { ...s, review: null };
  }
}
