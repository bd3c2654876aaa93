import { render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AccountPane } from "../../src/screens/settings/AccountPane";
import { CredentialsFileNotes } from "../../src/shared/CredentialsFileNotes";
import { fakeOptionsFor, fixture } from "../../test-support/fixtures.js";
import { installFakeHost } from "../../test-support/host";
import { renderWithReads, useReadyShell } from "../../test-support/pane";

useReadyShell();
const renderPane = () => renderWithReads(<AccountPane />);

/** What the sign-in screen says about a credentials file, drawn on its own. */
function signInNotes(file: { path: string; set_aside?: string | null }): string {
  const { container, unmount } = render(<CredentialsFileNotes file={file} />);
  const text = container.textContent ?? "";
  unmount();
  return text;
}

describe("the account pane's privacy card", () => {
  // Settings and the sign-in screen tell the same story about the file: the
  // sign-in screen's notes, set-aside file included, not a shorter line.
  it.each([
    ["the file and one set aside", { path: "/home/investor/.local/share/tarn-agent/credentials.sealed", set_aside: "/home/investor/.local/share/tarn-agent/credentials.sealed.unreadable" }],
    ["the file alone", { path: "/home/investor/.local/share/tarn-agent/credentials.sealed", set_aside: null }],
  ])("with the credentials file in use shows the sign-in screen's notes: %s", async (_row, file) => {
    const boot = fixture("bootstrap", "credentials-file");
    boot.value.platform.credentials_file = file;
    const options = fakeOptionsFor({ auth_state: "none", broker_credential_status: "none" });
    installFakeHost({ ...options, answers: { ...options.answers, bootstrap: boot.value } });
    const expected = signInNotes(file);
    renderPane();
    const privacy = await screen.findByTestId("privacy");
    const notes = await within(privacy).findByTestId("credentials-file");
    expect(notes.textContent).toBe(expected);
    expect(privacy.textContent).toContain(file.path);
  });

  it("with the Secret Service says nothing about a file", async () => {
    installFakeHost(fakeOptionsFor({ bootstrap: "settings", auth_state: "none", broker_credential_status: "none" }));
    renderPane();
    const privacy = await screen.findByTestId("privacy");
    await within(privacy).findByText("Secret Service · nothing stored");
    expect(within(privacy).queryByTestId("credentials-file")).toBeNull();
  });
});
