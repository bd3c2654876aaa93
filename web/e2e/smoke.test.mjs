// The built interface in Chromium under the host's policy. Every test fails
// on a policy violation or console error it did not provoke itself.
import assert from "node:assert/strict";
import { test } from "node:test";
import { servedSuite } from "./browser.mjs";
import { frames } from "./kit.mjs";

const BOOTSTRAP = { bootstrap: { app: { version: "0.2.18" }, account: null } };

const suite = servedSuite();

test("the page before sign-in loads its scripts, styles, fonts, logo, lazy chunks and worklet cleanly", async () => {
  const { page, problems } = await suite.browser.newPage(BOOTSTRAP);
  await page.goto(`${suite.server.url}/`);
  await page.getByText("v0.2.18").waitFor();

  const fonts = await page.evaluate(async () => {
    await Promise.all([...document.fonts].map((face) => face.load()));
    return [...document.fonts].map((f) => `${f.family.replaceAll('"', "")} ${f.weight} ${f.status}`).sort();
  });
  assert.deepEqual(fonts, [
    ...[400, 500, 600, 700, 800].map((w) => `Bricolage Grotesque ${w} loaded`),
    ...[400, 500, 600, 700].map((w) => `JetBrains Mono ${w} loaded`),
  ]);

  const logo = await page.locator("img.holder__logo").evaluate(async (img) => {
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  });
  assert.deepEqual(logo, [256, 256]);

  await page.getByRole("button", { name: "Font credits" }).click();
  await page.getByText("/licenses/OFL-BricolageGrotesque.txt").waitFor();

  // Left 0.25 and right 0.75 through the worklet: mono blocks of 0.5.
  const worklet = await page.evaluate(async () => {
    const rate = 48000;
    const context = new OfflineAudioContext(2, rate / 2, rate);
    await context.audioWorklet.addModule("/pcm-worklet.js");
    const node = new AudioWorkletNode(context, "pcm-mono");
    const blocks = [];
    node.port.onmessage = (event) => blocks.push(event.data);
    const merger = context.createChannelMerger(2);
    for (const [channel, level] of [[0, 0.25], [1, 0.75]]) {
      const source = new ConstantSourceNode(context, { offset: level });
      source.connect(merger, 0, channel);
      source.start();
    }
    merger.connect(node).connect(context.destination);
    await context.startRendering();
    for (let i = 0; i < 50 && blocks.length < 11; i++) await new Promise((r) => setTimeout(r, 20));
    return { count: blocks.length, length: blocks[0]?.length, sample: blocks[0]?.[1000] };
  });
  assert.equal(worklet.count, 11); // 24,000 frames: 11 full blocks, the rest held back
  assert.equal(worklet.length, 2048);
  assert.ok(Math.abs(worklet.sample - 0.5) < 1e-6, `sample ${worklet.sample}`);

  assert.deepEqual(problems, { violations: [], consoleErrors: [], pageErrors: [] });
});

test("the header policy is enforced beyond the page's own", async () => {
  const { page, problems } = await suite.browser.newPage(BOOTSTRAP);
  await page.goto(`${suite.server.url}/settings/anything`);
  await page.getByText("v0.2.18").waitFor();
  const background = await page.evaluate(async () => {
    const style = document.createElement("style"); // the meta policy alone would allow this
    style.textContent = "body { background: rgb(1, 2, 3) !important; }";
    document.head.append(style);
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.head.append(script);
    await new Promise((r) => setTimeout(r, 100));
    return { background: getComputedStyle(document.body).backgroundColor, ran: window.__inlineRan === true };
  });
  assert.notEqual(background.background, "rgb(1, 2, 3)");
  assert.equal(background.ran, false);
  // The style is refused by the header policy alone; the inline script by
  // both policies, each reporting it.
  const header = (v) => v.policy.startsWith("default-src 'none'");
  const seen = problems.violations.map((v) => `${v.directive} ${header(v) ? "header" : "meta"}`).sort();
  assert.deepEqual(seen, ["script-src-elem header", "script-src-elem meta", "style-src-elem header"]);
  assert.equal(problems.consoleErrors.length, 3, problems.consoleErrors.join("\n"));
  assert.ok(problems.consoleErrors.every((text) => text.includes("Content Security Policy")));
  assert.deepEqual(problems.pageErrors, []);
});

test("the fake host grants the tray page only its commands", async () => {
  const answers = { ...BOOTSTRAP, quit_app: null, tray_mirror_get: null, tray_mirror_set: null };
  const { page, problems } = await suite.browser.newPage(answers);
  await page.goto(`${suite.server.url}/#tray`);
  await page.getByText("Open window").waitFor();
  const tray = await page.evaluate(async () => {
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return Promise.all(["quit_app", "tray_mirror_get", "core_restart", "tray_mirror_set"].map((c) => settle(window.__TARN__.invoke(c))));
  });
  assert.deepEqual(tray, [
    { ok: null },
    { ok: null },
    { err: "The fake host has no answer for core_restart." },
    { err: "Command tray_mirror_set not allowed by ACL" },
  ]);

  await page.goto(`${suite.server.url}/`);
  await page.getByText("v0.2.18").waitFor();
  const main = await page.evaluate(() => window.__TARN__.invoke("quit_app").then(() => "allowed", (e) => e));
  assert.equal(main, "Command quit_app not allowed by ACL");
  assert.deepEqual(problems, { violations: [], consoleErrors: [], pageErrors: [] });
});

test("the server answers like the host: fallbacks, content types, one policy", async () => {
  const get = async (p) => {
    const res = await fetch(`${suite.server.url}${p}`);
    return { type: res.headers.get("content-type"), csp: res.headers.get("content-security-policy"), body: await res.text() };
  };
  const page = await get("/");
  const hashes = suite.server.site.scriptHashes;
  assert.ok(hashes.length >= 3);
  assert.ok(page.csp.startsWith(`default-src 'none'; script-src 'self' ${hashes.join(" ")}; style-src 'self';`));
  assert.equal(page.type, "text/html; charset=utf-8");
  assert.equal((await get("/unknown/route")).body, page.body);
  const worklet = await get("/pcm-worklet.js");
  assert.equal(worklet.type, "text/javascript; charset=utf-8");
  assert.match(worklet.body, /registerProcessor\("pcm-mono"/);
  assert.equal((await get("/licenses/OFL-JetBrainsMono.txt")).type, "text/plain; charset=utf-8");
});

test("the wait for the page's rendering updates is bounded and says what it waited for", async () => {
  // A page that never draws again: its evaluation never settles.
  const stuck = { evaluate: () => new Promise(() => {}) };
  await assert.rejects(frames(stuck, 50), {
    message: "frames: the page drew no two rendering updates within 50 ms",
  });
  const drawn = { evaluate: () => Promise.resolve("drawn") };
  assert.equal(await frames(drawn, 50), "drawn");
});
