import { useEffect } from "react";
import { useStore } from "zustand";
import { listen } from "../host/host";
import { readUpdateStatus } from "../shell/api";
import { updateNotice } from "../shell/runtime";
import { noticeView } from "./notice";

/** Follows "update://state" and asks for the current state once when first drawn. */
export function UpdateNotice() {
  const { current, visible } = useStore(updateNotice.store);
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    listen("update://state", (e) => updateNotice.offer(e.payload)).then(
      (unlisten) => (gone ? void unlisten().catch(() => {}) : (stop = unlisten)),
      () => {},
    );
    readUpdateStatus().then(updateNotice.offer, () => {});
    return () => {
      gone = true;
      stop?.().catch(() => {});
    };
  }, []);
  if (!visible) return null;
  const view = noticeView(current);
  const percent = view.progress === null ? null : Math.round(view.progress * 100);
  return (
    <section className={`update-notice update-notice--${view.phase}`} aria-label="Update" data-testid="update-notice">
      <div className="update-notice__text">
        <strong className="update-notice__title">{view.title}</strong>
        <p className="update-notice__detail">{view.detail}</p>
        {percent !== null && (
          <progress className="update-notice__progress" aria-label="Update download" max={100} value={percent}>
            {percent}%
          </progress>
        )}
        {view.spinner && <span className="spinner spinner--small" aria-hidden="true" />}
      </div>
      <div className="update-notice__buttons">
        {view.buttons.map((label) => (
          <button
            key={label}
            type="button"
            className={label === "Update" ? "button--primary" : undefined}
            onClick={() => {
              if (label === "Update") void updateNotice.install();
              else if (label === "Cancel update") void updateNotice.cancel();
              else void updateNotice.check(true);
            }}
          >
            {label}
          </button>
        ))}
        {view.closable && (
          <button type="button" aria-label="Dismiss update notice" onClick={updateNotice.dismiss}>
            Close
          </button>
        )}
      </div>
    </section>
  );
}
