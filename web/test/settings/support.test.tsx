import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { CONTACT } from "../../src/config/product";
import { AccountPane } from "../../src/screens/settings/AccountPane";
import { SupportPane } from "../../src/screens/settings/SupportPane";
import { ui } from "../../src/shell/store";
import { fakeOptionsFor } from "../../test-support/fixtures.js";
import { installFakeHost, settle } from "../../test-support/host";
import { renderWithReads, useReadyShell } from "../../test-support/pane";

useReadyShell();

const NO_MAIL = "No program is set to open mail links.";
const NO_FILES = "No file manager could show the folder.";

describe("buttons that hand a link or a folder to the desktop", () => {
  // "Show in Files" puts the host's refusal on the error line; the Write…
  // buttons say theirs the same way, and say nothing when the desktop took it.
  it.each([
    ["Write to the general address with no mail program", () => <SupportPane />, `Write to ${CONTACT.general}`, { open_external: NO_MAIL }, NO_MAIL],
    ["Write to the bug address with no mail program", () => <SupportPane />, `Write to ${CONTACT.bugs}`, { open_external: NO_MAIL }, NO_MAIL],
    ["Show in Files with no file manager", () => <AccountPane />, "Show in Files", { reveal_path: NO_FILES }, NO_FILES],
    ["Write to the general address, opened", () => <SupportPane />, `Write to ${CONTACT.general}`, {}, null],
  ])("%s", async (row, pane, button, failures, said) => {
    const options = fakeOptionsFor({ auth_state: "none", broker_credential_status: "none", open_external: "ok", reveal_path: "ok" });
    const host = installFakeHost({ ...options, failures });
    renderWithReads(pane());
    fireEvent.click(await screen.findByRole("button", { name: button }));
    await waitFor(() => expect(host.calls.some((c: { cmd: string }) => c.cmd === "open_external" || c.cmd === "reveal_path"), row).toBe(true));
    await settle();
    expect(ui().lastError, row).toBe(said);
  });
});

describe("Save & write to support…", () => {
  const saved = "/home/ravi/Documents/tarnagent-TA-7Q2K.txt";
  // The file is saved either way; the note names a draft only when the mail
  // program took the link, and otherwise says where the file is while the
  // error line carries the host's reason.
  it.each([
    ["the mail program took the link", {}, "Saved — attach tarnagent-TA-7Q2K.txt to the mail draft.", null],
    [
      "no mail program",
      { open_external: NO_MAIL },
      `Saved to ${saved}. No mail draft opened: attach the file to a mail to ${CONTACT.bugs}.`,
      NO_MAIL,
    ],
  ])("%s", async (row, failures, note, error) => {
    const options = fakeOptionsFor({ diagnostics_preview: "ok", diagnostics_export: "saved", open_external: "ok" });
    const host = installFakeHost({ ...options, failures });
    renderWithReads(<SupportPane />);
    fireEvent.click(await screen.findByRole("button", { name: "Build diagnostic file…" }));
    fireEvent.click(await screen.findByRole("button", { name: "Save & write to support…" }));
    const status = await screen.findByRole("status");
    await settle();
    expect(status.textContent, row).toBe(note);
    expect(host.calls.filter((c: { cmd: string }) => c.cmd === "open_external").length, `${row}: one mail link`).toBe(1);
    expect(ui().lastError, row).toBe(error);
  });
});
