import fs from "node:fs";
import path from "node:path";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { GRANTS, PAGE_POLICY } from "../src/generated/commands";
import { setHostBridge } from "../src/host/host";
import { inlineScripts } from "../scripts/assets-lib.mjs";
import { createFakeHost } from "../test-support/fakeHost.js";

const web = path.resolve(__dirname, "..");
const grants = () => [...GRANTS].map(([k, v]) => [k, [...v]] as [string, string[]]);

afterEach(() => {
  cleanup();
  setHostBridge(null);
});

describe("index.html", () => {
  const html = fs.readFileSync(path.join(web, "index.html"), "utf8");
  it("carries the page policy verbatim and no inline script", () => {
    expect(html).toContain(`<meta http-equiv="Content-Security-Policy" content="${PAGE_POLICY}" />`);
    expect(inlineScripts(html)).toEqual([]);
    expect(html).toContain('<html lang="en">');
    expect(html).toContain("<title>Tarn Agent</title>");
  });
});

describe("font faces", () => {
  const css = fs.readFileSync(path.join(web, "src/styles/fonts.css"), "utf8");
  const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => {
    const body = m[1]!;
    return {
      family: /font-family:\s*"([^"]+)"/.exec(body)?.[1],
      weight: Number(/font-weight:\s*(\d+)/.exec(body)?.[1]),
      file: /url\("\.\.\/fonts\/([^"]+)"\)/.exec(body)?.[1],
      block: /font-display:\s*block/.test(body),
    };
  });
  it("declares every weight, JetBrains Mono 400 drawn with the 500 file", () => {
    expect(faces.map((f) => `${f.family} ${f.weight} ${f.file}`)).toEqual([
      ...[400, 500, 600, 700, 800].map((w) => `Bricolage Grotesque ${w} bricolage-grotesque-${w}.ttf`),
      "JetBrains Mono 400 jetbrains-mono-500.ttf",
      ...[500, 600, 700].map((w) => `JetBrains Mono ${w} jetbrains-mono-${w}.ttf`),
    ]);
    expect(faces.every((f) => f.block)).toBe(true);
    for (const f of faces) expect(fs.existsSync(path.join(web, "src/fonts", f.file!))).toBe(true);
  });
});

async function renderApp() {
  // A fresh page: the store, the update notice and the launch are the page's
  // own, and the host is the page's window.__TARN__.
  vi.resetModules();
  localStorage.clear();
  const { App } = await import("../src/App");
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <App />
    </QueryClientProvider>,
  );
}

describe("the main page before sign-in", () => {
  it("shows the version the host reports on the sign-in holder and loads the credits lazily", async () => {
    createFakeHost({ grants: grants(), label: "main", answers: { bootstrap: { app: { version: "0.2.18" }, account: null } } }).install(window);
    await renderApp();
    // The sign-in screen and the credits are lazy chunks: a loaded machine
    // takes seconds for them, well past the finder's default second.
    const lazy = { timeout: 15_000 };
    expect(await screen.findByText("v0.2.18", {}, lazy)).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Font credits" }));
    expect(await screen.findByText("/licenses/OFL-JetBrainsMono.txt", {}, lazy)).toBeTruthy();
  }, 40_000);

  it("shows the host's refusal when start-up fails", async () => {
    createFakeHost({ grants: grants(), label: "tray" }).install(window);
    await renderApp();
    expect(await screen.findByText("Host startup failed: Command bootstrap not allowed by ACL")).toBeTruthy();
    expect(screen.getByTestId("version").textContent).toBe("v…");
  });
});
