import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { ModelsPane } from "../../src/screens/settings/ModelsPane";
import { RUN_LOCK } from "../../src/screens/settings/rules";
import { useUi } from "../../src/shell/store";
import { fakeOptionsFor } from "../../test-support/fixtures.js";
import { type FakeHost, commandsOf, installFakeHost } from "../../test-support/host";
import { renderWithReads, useReadyShell } from "../../test-support/pane";

const NEEDS = {
  bootstrap: "settings",
  "state.get": "settings",
  llm_provider_keys: "openai-and-anthropic",
  secret_status: "stored",
  codex_auth_status: "none",
  secret_set_many: "ok",
  llm_provider_activate: "ok",
  llm_provider_remove: "ok",
  llm_provider_key_set: "ok",
};

let host: FakeHost;
useReadyShell();
beforeEach(() => {
  host = installFakeHost(fakeOptionsFor(NEEDS));
});

const renderPane = () => renderWithReads(<ModelsPane />);

const hostCalls = () => commandsOf(host).filter((c: string) => c !== "core_request");

async function openMenu(user: ReturnType<typeof userEvent.setup>, name: string) {
  await user.click(await screen.findByRole("button", { name: `${name} actions` }));
}

describe("the models pane during a research run", () => {
  beforeEach(() => {
    useUi.setState({ activeRun: { id: 1, kind: "stock", subject: "RELIANCE", turns: 2 } });
  });

  it("shows the lock, disables Switch, refuses Make active and still removes a provider", async () => {
    const user = userEvent.setup();
    renderPane();
    await screen.findByText("Anthropic (Claude)");
    expect(screen.getAllByText(RUN_LOCK)).toHaveLength(1);

    await user.selectOptions(await screen.findByLabelText("Model for OpenAI"), "gpt-6-luna-mini");
    expect((screen.getByRole("button", { name: "Switch" }) as HTMLButtonElement).disabled).toBe(true);

    await openMenu(user, "Anthropic (Claude)");
    await user.click(screen.getByRole("menuitem", { name: "Make active" }));
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", RUN_LOCK);
    expect(hostCalls()).not.toContain("llm_provider_activate");

    await openMenu(user, "Anthropic (Claude)");
    await user.click(screen.getByRole("menuitem", { name: "Remove provider" }));
    const ask = screen.getByRole("dialog", { name: "Remove provider Anthropic (Claude)?" });
    within(ask).getByText("Deletes the Anthropic (Claude) key from this computer's credential vault.");
    await user.click(within(ask).getByRole("button", { name: "Remove provider" }));
    expect(await screen.findByText("Anthropic (Claude) removed from this computer.")).toBeTruthy();
    expect(host.calls.find((c: { cmd: string }) => c.cmd === "llm_provider_remove")?.args).toEqual({ provider: "anthropic" });
  });

  it("replacing another provider's key goes on; replacing the running one's is refused", async () => {
    const user = userEvent.setup();
    renderPane();
    await openMenu(user, "Anthropic (Claude)");
    await user.click(screen.getByRole("menuitem", { name: "Replace key…" }));
    await user.type(screen.getByLabelText("Anthropic (Claude) API key"), "sk-ant-new{Enter}");
    expect(await screen.findByText("Anthropic (Claude) key replaced.")).toBeTruthy();
    expect(host.calls.find((c: { cmd: string }) => c.cmd === "llm_provider_key_set")?.args).toEqual({ provider: "anthropic", key: "sk-ant-new" });

    await openMenu(user, "OpenAI");
    await user.click(screen.getByRole("menuitem", { name: "Replace key…" }));
    await user.type(screen.getByLabelText("OpenAI API key"), "sk-new{Enter}");
    expect((await screen.findByRole("alert")).textContent).toBe(RUN_LOCK);
    expect(hostCalls()).not.toContain("secret_set_many");
  });
});

describe("the models pane without a run", () => {
  it("Make active sends the provider, its model and base URL", async () => {
    const user = userEvent.setup();
    renderPane();
    await openMenu(user, "Anthropic (Claude)");
    await user.click(screen.getByRole("menuitem", { name: "Make active" }));
    expect(await screen.findByText("Anthropic (Claude) is now the research model.")).toBeTruthy();
    expect(host.calls.find((c: { cmd: string }) => c.cmd === "llm_provider_activate")?.args).toEqual({
      provider: "anthropic",
      model: "claude-haiku-5-5",
      baseUrl: "https://api.anthropic.com/v1",
    });
    expect(screen.queryByText(RUN_LOCK)).toBeNull();
  });

  it.each([
    ["a keyed provider without a key", "groq", null, "Connect Groq with its own key first."],
    ["a local server on the network", "local", "http://192.168.1.5:11434/v1", "Loopback only — 127.0.0.1, localhost, or ::1."],
  ])("adding %s is refused before any host call", async (_row, provider, baseUrl, refusal) => {
    const user = userEvent.setup();
    renderPane();
    await user.selectOptions(await screen.findByLabelText("Provider"), provider);
    if (baseUrl) await user.type(screen.getByLabelText(/^Base URL/), baseUrl);
    await user.click(screen.getByRole("button", { name: "Connect" }));
    expect((await screen.findByRole("alert")).textContent).toBe(refusal);
    expect(hostCalls()).not.toContain("secret_set_many");
  });
});
