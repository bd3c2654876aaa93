// The add-your-own-source flow: the form being filled, the preview the core
// returns for it, and installing what was reviewed.
import { useState } from "react";
import { failureText } from "../../../shared/schemas";
import type { PluginPreview } from "../api/answers";
import { type AddForm, PreviewFormError, emptyAddForm, previewBody } from "../plugins";
import { installPlugin, previewPlugin } from "../api/pluginCalls";

export function useAddSource(onInstalled: (id: string) => void) {
  const [form, setForm] = useState<AddForm>(emptyAddForm);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [review, setReview] = useState<PluginPreview | null>(null);
  const set = (patch: Partial<AddForm>) => setForm((f) => ({ ...f, ...patch }));
  const preview = async () => {
    setError(null);
    let body: Record<string, unknown>;
    try {
      body = previewBody(form);
    } catch (reason) {
      setError(reason instanceof PreviewFormError ? reason.message : failureText(reason));
      return;
    }
    setBusy(true);
    try {
      setReview(await previewPlugin(body));
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };
  const install = async () => {
    if (!review) return;
    setBusy(true);
    setError(null);
    try {
      await installPlugin(review, form.auth !== "none" ? form.key.trim() : undefined);
      onInstalled(review.manifest.id);
    } catch (reason) {
      setError(failureText(reason));
      setBusy(false);
    }
  };
  return { form, setForm, set, busy, error, review, setReview, preview, install };
}

export type AddSource = ReturnType<typeof useAddSource>;

