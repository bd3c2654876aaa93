// The first-run screens in Chromium with the fake host, answering only from
// the test kit's fixtures: a new user from sign-in to the shell, the failure
// paths, a refused data folder mended while the page is open, the unpacked
// help, the device and pasted-address ways, the ChatGPT approval and one pass
// by keyboard only. Each test fails on a policy
// violation, console error, page error or ACL refusal.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fakeOptionsFor, fixture } from "../test-support/fixtures.js";
import { servedSuite } from "./browser.mjs";
import { calls, clean, commands, emit, text, useCase } from "./kit.mjs";
import { saveShot } from "./shots.mjs";

const SUITE = "web-first-run";
const BASE = {
  bootstrap: "signed-out",
  auth_state: "none",
  heron_import: "none",
  core_ensure_started: "ok",
  oauth_cancel: "ok",
  oauth_google_start: "link",
  oauth_google_device_start: "code",
  oauth_google_paste: "ok",
  open_external: "ok",
  clipboard_write: "ok",
  secret_set_many: "ok",
  codex_auth_status: "none",
  llm_provider_keys: "none",
  account_password: "signed-in",
  sign_out: "ok",
  "state.get": "no-model",
  "profile.get": "none",
  "profile.save": "ok",
  "llm.codexLogin": "started",
};
// Shell commands the working shell calls once reached; not part of these screens.
const SHELL = { cancel_core_request: null, diagnostics_event: null, tray_mirror_set: null };
const NOT_YET = { update_check: "update_check is not available yet.", update_status: "update_status is not available yet." };

const suite = servedSuite();

async function open(picks = {}, { hold = [] } = {}) {
  const options = fakeOptionsFor({ ...BASE, ...picks });
  const { page, problems } = await suite.browser.newPage(
    { ...options.answers, ...SHELL },
    { failures: { ...options.failures, ...NOT_YET }, operations: options.operations, hold },
  );
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 1100, height: 900 });
  await page.addInitScript(() => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.clear();
  });
  await page.goto(`${suite.server.url}/`);
  return { page, problems };
}


test("a new user: Google sign-in, the core start, setup with a refused LAN address, onboarding, the shell", async () => {
  const { page, problems } = await open({}, { hold: ["core_ensure_started"] });
  await text(page, "Sign in to continue").waitFor();
  await text(page, "v0.2.18").waitFor();
  await text(page, "New here? Pick a password of 8 to 72 characters and choose Sign up. We email you a link to confirm the address.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Continue with Apple" }).count(), 0, "no Apple in this build");
  await saveShot(page, SUITE, "sign-in-idle");

  await page.getByRole("button", { name: "Continue with Google" }).click();
  await page.getByRole("button", { name: "Waiting for Google…" }).waitFor();
  await text(page, "Finish signing in with your browser, then come back.").waitFor();
  await page.getByText("No browser opened, or it is on another computer?").click();
  await text(page, "Open the sign-in link in any browser.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Finish sign-in" }).isDisabled(), true, "blank address");
  await saveShot(page, SUITE, "sign-in-waiting-google-fallback");

  await useCase(page, "bootstrap", "signed-in");
  await emit(page, "oauth://completed", { email: "investor@example.com" });
  await text(page, "Starting the research core…").waitFor();
  assert.equal(await page.getByRole("button", { name: "Retry core startup" }).count(), 0, "no retry beside the running start");
  await saveShot(page, SUITE, "sign-in-core-starting");
  await page.evaluate(() => window.__TARN_FAKE__.release("core_ensure_started", null));

  await text(page, "Connect a model").waitFor();
  await text(page, "Research markets with evidence, indicators, scenarios, and risk. AI output is research-only.").waitFor();
  await saveShot(page, SUITE, "setup-form");
  await page.getByRole("button", { name: "More…" }).click();
  await page.getByLabel("Other providers").selectOption("local");
  await page.getByLabel("Loopback URL").fill("http://192.168.1.5:11434/v1");
  await page.getByLabel("API key").fill("local-key");
  await page.getByRole("button", { name: "Launch Tarn Agent" }).click();
  await page.getByTestId("setup-error").getByText("Loopback only — 127.0.0.1, localhost, or ::1. No LAN, no .local.").waitFor();
  assert.equal((await commands(page)).includes("secret_set_many"), false, "nothing saved for a LAN address");

  await page.getByRole("radio", { name: "OpenAI" }).click();
  await page.getByLabel("API key").fill("  sk-test-123  ");
  await page.getByRole("button", { name: "Show API key" }).click();
  assert.equal(await page.getByLabel("API key").getAttribute("type"), "text");
  await page.getByRole("button", { name: "Launch Tarn Agent" }).click();
  await text(page, "Tailor your research").waitFor();
  const saved = (await calls(page)).find((c) => c.cmd === "secret_set_many");
  assert.deepEqual(saved.args, {
    scope: "llm",
    values: { LLM_PROVIDER: "openai", LLM_MODEL: "gpt-6-luna", LLM_BASE_URL: "https://api.openai.com/v1", LLM_API_KEY: "sk-test-123" },
  });
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tarnagent.ui")).state.setupCompletedVersion), "0.2.18");
  await saveShot(page, SUITE, "onboarding");
  // The form sits centred in a column at most 560 pixels wide (92% of a narrow window).
  for (const [width, column] of [[1280, 560], [500, 460]]) {
    await page.setViewportSize({ width, height: 800 });
    const { form, middle } = await page.locator(".profile-form").evaluate((el) => {
      const main = el.closest("main");
      const r = el.getBoundingClientRect();
      return { form: { width: r.width, middle: r.left + r.width / 2 }, middle: main.getBoundingClientRect().left + main.clientWidth / 2 };
    });
    assert.ok(Math.abs(form.width - column) <= 1, `${width}: column ${form.width}`);
    assert.ok(Math.abs(form.middle - middle) <= 1, `${width}: centred`);
  }
  await page.setViewportSize({ width: 1100, height: 900 });

  // Validation: the stored profile read at save time makes "Conservative" a lowering.
  const save = page.getByRole("button", { name: "Save Profile" });
  assert.equal(await save.isDisabled(), true, "consent required");
  await page.getByRole("radio", { name: /^Conservative/ }).click();
  // Ticking the consent box moves nothing under it: Save stays where the user saw it.
  await save.scrollIntoViewIfNeeded();
  const consent = page.getByLabel(/I consent to Tarn Agent storing these answers locally/);
  const saveBefore = await save.boundingBox();
  const box = await consent.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await consent.isChecked(), true, "ticked");
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.deepEqual(await save.boundingBox(), saveBefore, "Save Profile did not move");
  await saveShot(page, SUITE, "onboarding-consent-ticked");
  await useCase(page, "profile.get", "moderate");
  await save.click();
  await page.getByTestId("profile-error").getByText('Type "lower my risk comfort" to confirm lowering your risk comfort.').waitFor();
  await page.getByLabel(/You are lowering your risk comfort/).fill(" Lower my risk comfort ");
  await save.click();
  await page.locator(".shell [data-core-state='ready']").waitFor({ state: "attached" });
  const profileSave = (await calls(page)).find((c) => c.cmd === "core_request" && c.args.operation === "profile.save");
  assert.equal(profileSave.args.body.risk_comfort, "conservative");
  assert.equal(profileSave.args.body.home_currency, "INR");
  await clean(page, problems);
  await page.close();
});

test("failure paths: an unsaved session, an e-mail rejection, a reset notice, a pending sign-out", async () => {
  {
    const { page, problems } = await open();
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await text(page, "Finish signing in with your browser, then come back.").waitFor();
    await emit(page, "oauth://completed", { email: "investor@example.com" });
    await page.getByTestId("sign-in-error").getByText("The sign-in session was not saved. Try again.").waitFor();
    assert.equal((await commands(page)).includes("core_ensure_started"), false);
    await clean(page, problems);
    await page.close();
  }
  {
    const { page, problems } = await open({ account_password: "wrong-password" });
    await page.getByLabel("Email").fill("investor@example.com");
    await page.getByLabel("Password").fill("hunter22hunter");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    const alert = page.getByTestId("email-notice");
    await alert.getByText("Email or password is incorrect.").waitFor();
    await alert.getByText("Just signed up? Check your email for a confirmation link.").waitFor();
    assert.equal(await alert.getAttribute("role"), "alert");

    await useCase(page, "account_password", "check-email");
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await page.getByTestId("email-notice").getByText("If that address has an account, a reset link is on its way.").waitFor();
    assert.equal(await page.getByTestId("email-notice").getAttribute("role"), "status", "a quiet notice");
    const reset = (await calls(page)).filter((c) => c.cmd === "account_password").at(-1);
    assert.deepEqual(reset.args, { intent: "reset", email: "investor@example.com", password: "" });
    assert.equal((await commands(page)).includes("core_ensure_started"), false, "reset never signs in");
    await saveShot(page, SUITE, "sign-in-email-notice");
    await clean(page, problems);
    await page.close();
  }
  {
    const { page, problems } = await open({ auth_state: "signout-pending" });
    await page.getByRole("button", { name: "Retry sign out" }).waitFor();
    for (const name of ["Continue with Google", "Sign in on another device", "Sign up", "Forgot password?"]) {
      assert.equal(await page.getByRole("button", { name }).isDisabled(), true, name);
    }
    assert.equal(await page.getByRole("button", { name: "Retry session verification" }).count(), 0);
    await useCase(page, "auth_state", "none");
    await page.getByRole("button", { name: "Retry sign out" }).click();
    await page.getByRole("button", { name: "Continue with Google" }).and(page.locator(":enabled")).waitFor();
    assert.deepEqual((await commands(page)).filter((c) => c === "sign_out" || c === "auth_state"), ["auth_state", "sign_out", "auth_state"]);
    await clean(page, problems);
    await page.close();
  }
});

test("a core that did not start: the retry is offered, and gone while its own start runs", async () => {
  const { page, problems } = await open({ core_ensure_started: "fails" });
  await text(page, "Sign in to continue").waitFor();
  await page.getByLabel("Email").fill("investor@example.com");
  await page.getByLabel("Password").fill("hunter22hunter");
  await useCase(page, "bootstrap", "signed-in-email");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByTestId("sign-in-error").getByText("The research core did not start: the runtime is missing.").waitFor();
  const retry = page.getByRole("button", { name: "Retry core startup" });
  assert.equal(await retry.isEnabled(), true, "offered once the start failed");

  // The second start is held in the bridge until the test lets it answer.
  await page.evaluate(() => {
    const inner = window.__TARN__;
    let open;
    window.__coreGate = new Promise((resolve) => (open = resolve));
    window.__openCore = open;
    const invoke = async (cmd, args) => {
      if (cmd === "core_ensure_started") await window.__coreGate;
      return inner.invoke(cmd, args);
    };
    Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: inner.listen }), configurable: true });
  });
  await useCase(page, "core_ensure_started", "ok");
  await retry.click();
  await text(page, "Starting the research core…").waitFor();
  assert.equal(await retry.count(), 0, "no second retry while the first one runs");
  await page.evaluate(() => window.__openCore());
  await text(page, "Connect a model").waitFor();
  assert.equal((await commands(page)).filter((c) => c === "core_ensure_started").length, 2, "the failed start and the one retry");
  await clean(page, problems);
  await page.close();
});

test("a saved sign-in whose core is refused: told as signed in, the launch error and its Retry in view at both sizes", async () => {
  const launchFailure = fixture("core_ensure_started", "fails").reject;
  const email = fixture("bootstrap", "signed-in-credentials-file").value.account.email;
  for (const [width, height] of [
    [1040, 680],
    [1400, 900],
  ]) {
    const row = `${width}×${height}`;
    const { page, problems } = await open({ bootstrap: "signed-in-credentials-file", core_ensure_started: "fails" });
    await page.setViewportSize({ width, height });
    // The first launch: the saved session's core refused, the page on the sign-in screen.
    await page.getByTestId("sign-in-error").getByText(launchFailure).waitFor();
    // The screen's own reads answered (the notes, the account's state): nothing more arrives above the error.
    await page.getByTestId("credentials-file").waitFor();
    await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "auth_state"));
    // What a reader sees: each part wholly inside the window, and where the told sign-in stands.
    const seen = () =>
      page.evaluate(() => {
        const inView = (el) => {
          if (!el) return "absent";
          const r = el.getBoundingClientRect();
          return r.top >= 0 && r.bottom <= window.innerHeight ? "in view" : `${Math.round(r.top)}–${Math.round(r.bottom)} outside 0–${window.innerHeight}`;
        };
        const retry = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Retry core startup");
        const told = document.querySelector("[data-testid='signed-in-as']");
        const form = document.querySelector("form");
        return {
          error: inView(document.querySelector("[data-testid='sign-in-error']")),
          retry: inView(retry),
          toldAboveForm: !!told && !!form && (told.compareDocumentPosition(form) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0,
          told: told?.textContent ?? null,
        };
      });
    const want = { error: "in view", retry: "in view", toldAboveForm: true, told: `Signed in as ${email}; the research core did not start.` };
    // The page brings them into view as its reads land; what it shows once settled is compared below.
    const settled = () =>
      page
        .waitForFunction(() => {
          const el = document.querySelector("[data-testid='sign-in-error']");
          const r = el?.getBoundingClientRect();
          return !!r && r.top >= 0 && r.bottom <= window.innerHeight;
        })
        .catch(() => {});
    await settled();
    assert.deepEqual(await seen(), want, `${row}: after the launch`);
    await saveShot(page, SUITE, `sign-in-core-refused-${width}x${height}`);
    // Something drawn late above them (a font arriving re-wraps the notes, a read answers) pushes them down: shown again.
    await page.evaluate(() => {
      const late = document.createElement("p");
      late.style.height = "120px";
      document.querySelector("[data-testid='signed-in-as']").after(late);
    });
    await settled();
    assert.deepEqual(await seen(), want, `${row}: after something drawn late above them`);
    await page.evaluate(() => document.querySelector("[data-testid='signed-in-as']").nextElementSibling.remove());
    // The window is made smaller after they were shown (a window manager fitting it to the screen): shown again.
    await page.setViewportSize({ width, height: height - 160 });
    await settled();
    assert.deepEqual(await seen(), want, `${row}: after the window was made smaller`);
    await page.setViewportSize({ width, height });

    // The user scrolls back up and retries; the core is refused again: the same in view once more.
    await page.evaluate(() => {
      for (const el of [document.scrollingElement, ...document.querySelectorAll(".first-run")]) el.scrollTop = 0;
    });
    await page.getByRole("button", { name: "Retry core startup" }).click();
    await page.getByRole("button", { name: "Retry core startup" }).waitFor();
    await page.getByTestId("sign-in-error").getByText(launchFailure).waitFor();
    await settled();
    assert.deepEqual(await seen(), want, `${row}: after a refused retry`);
    assert.equal(await page.getByLabel("Password").inputValue(), "", `${row}: nothing asks for the password again`);
    await clean(page, problems);
    await page.close();
  }
});

test("the unpacked help copies with the page's clipboard", async () => {
  const { page, problems } = await open({ bootstrap: "unpacked-no-fuse" });
  await suite.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: suite.server.url });
  await text(page, "This system needs FUSE").waitFor();
  await text(page, "Install FUSE, then quit and open Tarn Agent's.AppImage again:").waitFor();
  await text(page, "Debian or Ubuntu (this system)").waitFor();
  await page.getByRole("button", { name: "Copy: Install for all users" }).click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, "sudo sh '/tmp/.mount_Tarn/squashfs-root/install-as-root.sh' '/home/investor/Down loads/Tarn Agent'\\''s.AppImage'");
  assert.equal((await commands(page)).includes("clipboard_write"), false, "the page's clipboard was enough");
  await page.getByRole("button", { name: "Open Releases" }).click();
  await page.waitForFunction(() => window.__TARN_FAKE__.calls.some((c) => c.cmd === "open_external"));
  await saveShot(page, SUITE, "unpacked-help");
  await clean(page, problems);
  await page.close();
});

test("the device panel, the pasted address and the ChatGPT approval", async () => {
  const { page, problems } = await open({ oauth_google_paste: "bad-address" });
  await page.getByRole("button", { name: "Sign in on another device" }).click();
  const panel = page.getByTestId("device-panel");
  await panel.getByText("WDJB-MJHT").waitFor();
  await panel.getByText("www.google.com/device", { exact: true }).waitFor();
  await text(page, "Waiting for the other device…").waitFor();
  await saveShot(page, SUITE, "sign-in-device-panel");
  await page.getByRole("button", { name: "Cancel sign-in" }).click();
  await panel.waitFor({ state: "detached" });
  assert.equal(await page.getByTestId("sign-in-error").count(), 0, "cancel shows no error");

  await page.getByRole("button", { name: "Continue with Google" }).click();
  await page.getByText("No browser opened, or it is on another computer?").click();
  await page.getByLabel("Address the browser ended on").fill("http://127.0.0.1:5555/callback?code=x");
  await page.getByRole("button", { name: "Finish sign-in" }).click();
  await text(page, "That address holds no sign-in code.").waitFor();
  const paste = (await calls(page)).find((c) => c.cmd === "oauth_google_paste");
  assert.deepEqual(paste.args, { address: "http://127.0.0.1:5555/callback?code=x" });

  await useCase(page, "bootstrap", "signed-in");
  await emit(page, "oauth://completed", {});
  await text(page, "Connect a model").waitFor();
  await page.getByRole("radio", { name: "ChatGPT (Codex subscription)" }).click();
  await text(page, "Sign in with your ChatGPT subscription. Codex manages your sign-in credentials locally and uses them to authenticate with OpenAI.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Launch Tarn Agent" }).isDisabled(), true);
  await useCase(page, "codex_auth_status", "pending");
  await page.getByRole("button", { name: "Sign in with ChatGPT" }).click();
  await page.getByRole("button", { name: "Waiting for approval…" }).waitFor();
  await text(page, "QX7P-22LM").waitFor();
  await text(page, "Approve in your browser. This screen updates when approval is saved.").waitFor();
  const opened = (await calls(page)).filter((c) => c.cmd === "open_external").map((c) => c.args.url);
  assert.deepEqual(opened, ["https://auth.openai.com/codex/device"]);
  await saveShot(page, SUITE, "setup-codex-pending");
  await useCase(page, "codex_auth_status", "approved");
  await text(page, "ChatGPT approval confirmed.").waitFor({ timeout: 10_000 });
  assert.equal(await page.getByRole("button", { name: "Launch Tarn Agent" }).isDisabled(), false);
  await clean(page, problems);
  await page.close();
});

test("one pass by keyboard only: e-mail sign-in, setup, onboarding skipped", async () => {
  const { page, problems } = await open();
  await text(page, "Sign in to continue").waitFor();
  const focusName = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return "";
      const label = el.closest("label");
      return (el.getAttribute("aria-label") || (label ? label.textContent : el.textContent) || "").trim();
    });
  async function tabTo(name) {
    for (let i = 0; i <= 80; i++) {
      if ((await focusName()).startsWith(name)) return;
      await page.keyboard.press("Tab");
    }
    assert.fail(`Tab never reached ${JSON.stringify(name)}`);
  }
  await tabTo("Email");
  await page.keyboard.type("investor@example.com");
  await tabTo("Password");
  await page.keyboard.type("hunter22hunter");
  await useCase(page, "bootstrap", "signed-in-email");
  await tabTo("Sign in");
  await page.keyboard.press("Enter");
  await text(page, "Connect a model").waitFor();
  await tabTo("OpenRouter");
  await page.keyboard.press("Space");
  await tabTo("API key");
  await page.keyboard.type("sk-or-abc");
  await tabTo("Show API key");
  await page.keyboard.press("Space");
  await tabTo("Launch Tarn Agent");
  await page.keyboard.press("Enter");
  await text(page, "Tailor your research").waitFor();
  await tabTo("Skip");
  await page.keyboard.press("Enter");
  await page.locator(".shell [data-core-state='ready']").waitFor({ state: "attached" });
  const saved = (await calls(page)).find((c) => c.cmd === "secret_set_many");
  assert.equal(saved.args.values.LLM_PROVIDER, "openrouter");
  const session = await page.evaluate(() => window.__TARN_FAKE__.calls.filter((c) => c.cmd === "account_password").map((c) => c.args.intent));
  assert.deepEqual(session, ["signin"]);
  await clean(page, problems);
  await page.close();
});

// Where an e-mail notice sits and how it reads: inside the form under its
// buttons, in the page's flow, an alert looking unlike a quiet notice.
async function noticeLayout(page) {
  return page.evaluate(() => {
    const notice = document.querySelector("[data-testid='email-notice']");
    const form = notice.closest("form");
    const box = notice.getBoundingClientRect();
    const formBox = form.getBoundingClientRect();
    const last = [...form.querySelectorAll("button")].at(-1).getBoundingClientRect();
    const style = getComputedStyle(notice);
    return {
      position: style.position,
      inForm: box.left >= formBox.left && box.right <= formBox.right && box.top >= formBox.top && box.bottom <= formBox.bottom,
      belowButtons: box.top >= last.bottom,
      look: `${style.backgroundColor} ${style.color} ${style.borderLeftColor}`,
    };
  });
}

test("the e-mail notices sit in the form, an alert reads as one, and the next attempt replaces them", async () => {
  const rows = [
    { row: "alert", password: "wrong-password", press: "Sign in", role: "alert", text: "Email or password is incorrect." },
    { row: "quiet", password: "check-email", press: "Forgot password?", role: "status", text: "If that address has an account, a reset link is on its way." },
  ];
  const looks = {};
  for (const r of rows) {
    const { page, problems } = await open({ account_password: r.password, oauth_google_start: "fails" });
    await page.getByLabel("Email").fill("investor@example.com");
    await page.getByLabel("Password").fill("hunter22hunter");
    await page.getByRole("button", { name: r.press, exact: true }).click();
    const notice = page.getByTestId("email-notice");
    await notice.getByText(r.text).waitFor();
    assert.equal(await notice.getAttribute("role"), r.role, r.row);
    const layout = await noticeLayout(page);
    assert.notEqual(layout.position, "fixed", `${r.row}: in the page's flow`);
    assert.equal(layout.inForm, true, `${r.row}: inside the form`);
    assert.equal(layout.belowButtons, true, `${r.row}: under the form's buttons`);
    looks[r.row] = layout.look;
    await saveShot(page, SUITE, `sign-in-notice-${r.row}`);

    // A Google attempt that fails: its error line is the one outcome shown.
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await page.getByTestId("sign-in-error").getByText("Google sign-in didn't complete: Could not open the browser.").waitFor();
    assert.equal(await page.getByTestId("email-notice").count(), 0, `${r.row}: replaced by the attempt's outcome`);
    await clean(page, problems);
    await page.close();
  }
  assert.notEqual(looks.alert, looks.quiet, "an alert does not look like a quiet notice");
});

test("blank e-mail fields are caught in the form, and a running request shows its progress", async () => {
  const rows = [
    { row: "sign in, nothing typed", email: "", password: "", press: "Sign in", text: "Enter your email address." },
    { row: "sign in, blank e-mail", email: "   ", password: "hunter22hunter", press: "Sign in", text: "Enter your email address." },
    { row: "sign up, no password", email: "investor@example.com", password: "", press: "Sign up", text: "Enter your password." },
    { row: "reset, no e-mail", email: "", password: "", press: "Forgot password?", text: "Enter your email address." },
    { row: "resend, no e-mail", email: "", password: "", press: "Resend confirmation email", text: "Enter your email address." },
  ];
  const { page, problems } = await open({}, { hold: ["account_password"] });
  await text(page, "Sign in to continue").waitFor();
  for (const r of rows) {
    await page.getByLabel("Email").fill(r.email);
    await page.getByLabel("Password").fill(r.password);
    await page.getByRole("button", { name: r.press, exact: true }).click();
    const notice = page.getByTestId("email-notice");
    await notice.getByText(r.text).waitFor();
    assert.equal(await notice.getAttribute("role"), "alert", r.row);
    assert.equal((await commands(page)).includes("account_password"), false, `${r.row}: nothing sent`);
  }

  await page.getByLabel("Email").fill("investor@example.com");
  await page.getByLabel("Password").fill("hunter22hunter");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  const progress = page.getByTestId("email-progress");
  await progress.getByText("Contacting the account server…").waitFor();
  assert.equal(await progress.getAttribute("role"), "status");
  assert.equal(await page.getByTestId("email-notice").count(), 0, "the slip's notice is gone once a request runs");
  await saveShot(page, SUITE, "sign-in-email-running");
  await useCase(page, "bootstrap", "signed-in-email");
  await page.evaluate(() => window.__TARN_FAKE__.release("account_password", { status: "signed_in", message: "" }));
  await text(page, "Connect a model").waitFor();
  await clean(page, problems);
  await page.close();
});

test("after a sign-out from settings the sign-in buttons keep the width they had at first launch", async () => {
  const buttons = ["Continue with Google", "Sign in on another device"];
  const widths = (page) =>
    page.evaluate(
      (names) =>
        Object.fromEntries(
          names.map((name) => {
            const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === name);
            return [name, Math.round(b.getBoundingClientRect().width - b.parentElement.getBoundingClientRect().width)];
          }),
        ),
      buttons,
    );
  const { page, problems } = await open();
  await text(page, "Sign in to continue").waitFor();
  const first = await widths(page);

  await useCase(page, "bootstrap", "signed-in-email");
  await page.getByLabel("Email").fill("investor@example.com");
  await page.getByLabel("Password").fill("hunter22hunter");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await text(page, "Connect a model").waitFor();
  await page.getByRole("radio", { name: "OpenAI" }).click();
  await page.getByLabel("API key").fill("sk-test-123");
  await page.getByRole("button", { name: "Launch Tarn Agent" }).click();
  await page.getByRole("button", { name: "Skip" }).click();
  await page.locator(".shell [data-core-state='ready']").waitFor({ state: "attached" });
  await page.keyboard.press("Control+Comma");
  await page.locator("[data-surface='settings']").waitFor();
  await page.locator(".settings__panes").getByRole("button", { name: /^Account/ }).click();
  await page.getByRole("button", { name: "Sign Out" }).click();
  await page.locator("[data-phase='sign-in']").waitFor();
  await text(page, "Sign in to continue").waitFor();
  const after = await widths(page);
  for (const name of buttons) {
    assert.equal(first[name], 0, `${name}: full width at first launch`);
    assert.equal(after[name], first[name], `${name}: after sign-out`);
  }
  await saveShot(page, SUITE, "sign-in-after-sign-out");
  await clean(page, problems);
  await page.close();
});

test("a session the keyring would not let us check: the reason shown, every sign-in control held", async () => {
  const { page, problems } = await open({ auth_state: "session-retry", account_password: "check-email" });
  await page.getByRole("button", { name: "Retry session verification" }).waitFor();
  await page.getByTestId("auth-notice").getByText("The account server could not be reached to check your session.").waitFor();
  const rows = [
    ["Continue with Google", "button"],
    ["Sign in on another device", "button"],
    ["Sign in", "button"],
    ["Sign up", "button"],
    ["Password", "field"],
    ["Email", "field"],
    ["Forgot password?", "button"],
    ["Resend confirmation email", "button"],
  ];
  for (const [name, kind] of rows) {
    const control = kind === "field" ? page.getByLabel(name, { exact: true }) : page.getByRole("button", { name, exact: true });
    assert.equal(await control.isEnabled(), false, `${name}: disabled`);
  }
  assert.equal(await page.getByRole("button", { name: "Retry session verification" }).isEnabled(), true, "the retry is offered");
  await saveShot(page, SUITE, "sign-in-session-retry");
  await clean(page, problems);
  await page.close();
});

test("an e-mail sign-in warns of the keyring's prompt only where a keyring keeps the session", async () => {
  const rows = [
    { row: "a keyring", bootstrap: "signed-out", warned: true },
    { row: "the credentials file", bootstrap: "credentials-file", warned: false },
  ];
  for (const r of rows) {
    const { page, problems } = await open({ bootstrap: r.bootstrap }, { hold: ["account_password"] });
    await text(page, "Sign in to continue").waitFor();
    if (!r.warned) await page.getByTestId("credentials-file").waitFor();
    await page.getByLabel("Email").fill("investor@example.com");
    await page.getByLabel("Password").fill("hunter22hunter");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    const progress = page.getByTestId("email-progress");
    await progress.getByText("Contacting the account server…").waitFor();
    const warning = page.getByTestId("keyring-ahead").getByText("If your desktop asks to create or unlock a keyring, answer it: Tarn Agent keeps your sign-in there.");
    assert.equal(await warning.count(), r.warned ? 1 : 0, r.row);
    await page.evaluate(() => window.__TARN_FAKE__.release("account_password", { status: "check_email", message: "Check your inbox." }));
    await page.getByTestId("email-notice").getByText("Check your inbox.").waitFor();
    assert.equal(await page.getByTestId("keyring-ahead").count(), 0, `${r.row}: gone with the request`);
    await clean(page, problems);
    await page.close();
  }
});

test("a refused data folder at 1040×680: reason, guidance and Retry first and in view; mended, Retry, sign-in", async () => {
  const { page, problems } = await open({ auth_state: "folder-refused", bootstrap: "credentials-file" });
  await page.setViewportSize({ width: 1040, height: 680 });
  const block = page.getByTestId("folder-refusal");
  await block.waitFor();
  const refused = fixture("auth_state", "folder-refused").value.refusal;
  assert.equal(await block.getByTestId("folder-refusal-sentence").textContent(), refused.sentence);
  assert.equal(await block.getByTestId("folder-refusal-guidance").textContent(), refused.guidance);
  const retry = block.getByRole("button", { name: "Retry", exact: true });
  // All of it in view without scrolling, the page unscrolled.
  const seen = await page.evaluate(() => {
    const inView = (el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
    };
    const b = document.querySelector('[data-testid="folder-refusal"]');
    const notes = document.querySelector('[data-testid="credentials-file"]');
    // Each line of the reason and the guidance fits the block: nothing cut, nothing overflowing.
    const fits = [...b.querySelectorAll("p")].every((p) => p.scrollWidth <= p.clientWidth);
    // A word with a hyphen ("go-w") stays on one line: never split at its hyphen.
    const whole = [...b.querySelectorAll(".folder-refusal__word")].every((w) => w.getClientRects().length === 1);
    return {
      scrolled: document.scrollingElement.scrollTop,
      block: inView(b),
      parts: [...b.querySelectorAll("p, button")].every(inView),
      first: b.parentElement.firstElementChild === b,
      notesBelow: !!notes && (b.compareDocumentPosition(notes) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0,
      fits,
      whole,
    };
  });
  assert.deepEqual(seen, { scrolled: 0, block: true, parts: true, first: true, notesBelow: true, fits: true, whole: true });
  assert.equal(await page.getByRole("button", { name: "Retry session verification" }).count(), 0, "one Retry, in the block");
  assert.equal(await page.getByRole("button", { name: "Sign in", exact: true }).isEnabled(), false);
  await saveShot(page, SUITE, "sign-in-folder-refused-1040x680");

  // The user mends the folder; the host's judgement on Retry finds it taken.
  await useCase(page, "session_verify", "none");
  await retry.click();
  await block.waitFor({ state: "detached" });
  await page.getByLabel("Email").fill("investor@example.com");
  await page.getByLabel("Password").fill("hunter22hunter");
  await useCase(page, "bootstrap", "signed-in-email");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await text(page, "Connect a model").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0, "nothing saved is told as failed");
  assert.deepEqual(
    (await commands(page)).filter((c) => ["session_verify", "account_password", "core_ensure_started"].includes(c)),
    ["session_verify", "account_password", "core_ensure_started"],
  );
  await clean(page, problems);
  await page.close();
});
