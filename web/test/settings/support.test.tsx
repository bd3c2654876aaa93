import { fireEvent, screen, waitFor, within } from "@testing-library/react";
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
  // "Show in Files" puts the host's refusal on the error line.
  it("Show in Files with no file manager", async () => {
    const options = fakeOptionsFor({ auth_state: "none", broker_credential_status: "none", reveal_path: "ok" });
    const host = installFakeHost({ ...options, failures: { reveal_path: NO_FILES } });
    renderWithReads(<AccountPane />);
    fireEvent.click(await screen.findByRole("button", { name: "Show in Files" }));
    await waitFor(() => expect(host.calls.some((c: { cmd: string }) => c.cmd === "reveal_path")).toBe(true));
    await settle();
    expect(ui().lastError).toBe(NO_FILES);
  });

  // A Write… button says the host's refusal under its own address, where
  // the user clicked, and nothing when the desktop took the link.
  const rowOf = (address: string) => screen.getByText(address, { selector: ".mono" }).closest("li") as HTMLElement;
  it.each([
    ["the general address with no mail program", CONTACT.general, { open_external: NO_MAIL }, NO_MAIL],
    ["the bug address with no mail program", CONTACT.bugs, { open_external: NO_MAIL }, NO_MAIL],
    ["the general address, opened", CONTACT.general, {}, null],
  ])("Write to %s", async (row, address, failures, said) => {
    const options = fakeOptionsFor({ auth_state: "none", broker_credential_status: "none", open_external: "ok" });
    const host = installFakeHost({ ...options, failures });
    renderWithReads(<SupportPane />);
    fireEvent.click(await screen.findByRole("button", { name: `Write to ${address}` }));
    await waitFor(() => expect(host.calls.some((c: { cmd: string }) => c.cmd === "open_external"), row).toBe(true));
    await settle();
    const other = address === CONTACT.general ? CONTACT.bugs : CONTACT.general;
    expect(within(rowOf(address)).queryByRole("alert")?.textContent ?? null, row).toBe(said);
    expect(within(rowOf(other)).queryByRole("alert"), `${row}: the other address says nothing`).toBeNull();
    expect(ui().lastError, `${row}: not on the error line`).toBeNull();
  });

  it("a later Write… that the desktop takes clears the earlier refusal", async () => {
    const options = fakeOptionsFor({ auth_state: "none", broker_credential_status: "none", open_external: "ok" });
    const host = installFakeHost({ ...options, failures: { open_external: NO_MAIL } });
    renderWithReads(<SupportPane />);
    fireEvent.click(await screen.findByRole("button", { name: `Write to ${CONTACT.bugs}` }));
    expect((await within(rowOf(CONTACT.bugs)).findByRole("alert")).textContent).toBe(NO_MAIL);
    delete host.failures.open_external;
    fireEvent.click(screen.getByRole("button", { name: `Write to ${CONTACT.bugs}` }));
    await waitFor(() => expect(host.calls.filter((c: { cmd: string }) => c.cmd === "open_external").length).toBe(2));
    await settle();
    expect(within(rowOf(CONTACT.bugs)).queryByRole("alert")).toBeNull();
  });
});

describe("Save & write to support…", () => {
  const saved = "/home/ravi/Documents/tarnagent-TA-7Q2K.txt";
  // The file is saved either way; the note names a draft only when the mail
  // program took the link, and otherwise says where the file is. The save
  // worked, so nothing goes to the page's error line in either case.
  it.each([
    ["the mail program took the link", {}, "Saved — attach tarnagent-TA-7Q2K.txt to the mail draft."],
    [
      "no mail program",
      { open_external: NO_MAIL },
      `Saved to ${saved}. No mail draft opened: attach the file to a mail to ${CONTACT.bugs}.`,
    ],
  ])("%s", async (row, failures, note) => {
    const options = fakeOptionsFor({ diagnostics_preview: "ok", diagnostics_export: "saved", open_external: "ok" });
    const host = installFakeHost({ ...options, failures });
    renderWithReads(<SupportPane />);
    fireEvent.click(await screen.findByRole("button", { name: "Build diagnostic file…" }));
    fireEvent.click(await screen.findByRole("button", { name: "Save & write to support…" }));
    const status = await screen.findByRole("status");
    await settle();
    expect(status.textContent, row).toBe(note);
    expect(host.calls.filter((c: { cmd: string }) => c.cmd === "open_external").length, `${row}: one mail link`).toBe(1);
    expect(ui().lastError, `${row}: not on the error line`).toBeNull();
  });
});
