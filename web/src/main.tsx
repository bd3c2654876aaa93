import "./jitless";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider, focusManager } from "@tanstack/react-query";
import { App } from "./App";
import { queryClient } from "./shell/runtime";
import { beginMainPage } from "./shell/start";
import { TrayPage } from "./tray/TrayPage";
import "./styles/fonts.css";
import "./styles/app.css";

// A window switch in the desktop shell does not change page visibility, so
// focus is what tells the read cache that the user is back.
focusManager.setEventListener((setFocused) => {
  const onFocus = () => setFocused(true);
  const onBlur = () => setFocused(false);
  window.addEventListener("focus", onFocus);
  window.addEventListener("blur", onBlur);
  return () => {
    window.removeEventListener("focus", onFocus);
    window.removeEventListener("blur", onBlur);
  };
});

// The same program draws the tray page when loaded with "#tray".
const tray = location.hash === "#tray";

const root = document.getElementById("root");
// The event recording and the launch's subscriptions and `bootstrap` start
// now rather than after the first paint; the main page's start takes them
// over.
if (root && !tray) beginMainPage();
if (root) {
  createRoot(root).render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>{tray ? <TrayPage /> : <App />}</QueryClientProvider>
    </StrictMode>,
  );
}
