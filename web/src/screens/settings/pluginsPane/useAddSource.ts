// The add-your-own-source flow: the form being filled, the preview the core
// returns for it, and installing what was reviewed.
import { useReducer } from "react";
import { failureText } from "../../../shared/schemas";
import { type AddForm, PreviewFormError, type Transport, previewBody } from "../plugins";
import { installPlugin, previewPlugin } from "../api/pluginCalls";
import { addTransition, initialAdd } from "./addSource";

export function useAddSource(onInstalled: (id: string) => void) {
  const [state, dispatch] = useReducer(addTransition, undefined, initialAdd);
  const { form, review } = state;
  const set = (patch: Partial<AddForm>) => dispatch({ type: "edited", patch });
  const setTransport = (transport: Transport) => dispatch({ type: "transport", transport });
  const back = () => dispatch({ type: "backToForm" });
  const preview = async () => {
    let body: Record<string, unknown>;
    try {
      body = previewBody(form);
    } catch (reason) {
      dispatch({ type: "refused", error: reason instanceof PreviewFormError ? reason.message : failureText(reason) });
      return;
    }
    dispatch({ type: "previewing" });
    try {
      dispatch({ type: "reviewed", review: await previewPlugin(body) });
    } catch (reason) {
      dispatch({ type: "previewFailed", error: failureText(reason) });
    }
  };
  const install = async () => {
    if (!review) return;
    dispatch({ type: "installing" });
    try {
      await installPlugin(review, form.auth !== "none" ? form.key.trim() : undefined);
      // The sheet closes on success, so it stays busy rather than re-arming its buttons.
      onInstalled(review.manifest.id);
    } catch (reason) {
      dispatch({ type: "installFailed", error: failureText(reason) });
    }
  };
  return { ...state, set, setTransport, back, preview, install };
}

export type AddSource = ReturnType<typeof useAddSource>;
