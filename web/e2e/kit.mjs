// Helpers the browser tests that answer from the test kit's fixtures share:
// switching a command's or operation's recorded case, reading the fake
// host's call log, and the end-of-test check for refusals and page problems.
import assert from "node:assert/strict";
import { fakeOptionsFor, fixture, isOperation } from "../test-support/fixtures.js";

/** Makes the fake answer the named case from now on. */
export async function useCase(page, name, caseName) {
  const f = fixture(name, caseName);
  await page.evaluate(
    ([n, f, op]) => {
      const fake = window.__TARN_FAKE__;
      if (op) fake.operations[n] = f;
      else if ("reject" in f) {
        delete fake.answers[n];
        fake.failures[n] = f.reject;
      } else {
        delete fake.failures[n];
        fake.answers[n] = f.value;
      }
    },
    [name, f, isOperation(name)],
  );
}

// The fixtures of a whole voice turn on on-device speech: the session, its
// context, a turn answered at once, its receipt, and the way out.
export const VOICE_TURN_PICKS = {
  "voice.sessionCreate": "local",
  "voice.context": "ok",
  "voice.turn": "sync",
  "voice.actionReceipt": "ok",
  "voice.abort": "ok",
  "voice.sessionEnd": "ok",
  speech_speak: "ok",
  speech_stop: "ok",
};

// The recorded turn answers cannot know the turn's id or the screen's
// revision: the core stand-in echoes both, as the real core does. A
// question that opens with "At length:" is answered at length, taller than
// the card.
export function echoTurn() {
  const inner = window.__TARN__;
  const invoke = async (cmd, args) => {
    const answer = await inner.invoke(cmd, args);
    if (cmd !== "core_request" || args.operation !== "voice.turn" || !Array.isArray(answer)) return answer;
    const [status, data] = answer;
    const body = args.body;
    const actions = (data.client_actions || []).map((a) => ({ ...a, context_revision: body.context_revision }));
    const long = body.transcript.startsWith("At length:");
    const text = long ? Array.from({ length: 40 }, (_, i) => `Line ${i + 1} of a long answer about the book.`).join(" ") : data.display_text;
    return [status, { ...data, display_text: text, turn_id: body.turn_id, client_actions: actions }];
  };
  Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: inner.listen }), configurable: true });
}

export const calls = (page) => page.evaluate(() => window.__TARN_FAKE__.calls.map((c) => ({ cmd: c.cmd, args: c.args, refused: c.refused })));
export const commands = async (page) => (await calls(page)).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|"));
export const emit = (page, event, payload = {}) => page.evaluate(([e, p]) => window.__TARN_FAKE__.emit(e, p), [event, payload]);
export const text = (page, t) => page.getByText(t, { exact: true });

export async function clean(page, problems) {
  const log = await calls(page);
  assert.deepEqual(log.filter((c) => c.refused).map((c) => c.cmd), [], "ACL refusals");
  assert.deepEqual(problems, { violations: [], consoleErrors: [], pageErrors: [] });
}

// The desk's browser tests: a set-up shell whose core is ready, on the research tab.
const DESK_PICKS = { bootstrap: "settings", auth_state: "none", heron_import: "none", core_ensure_started: "ok", "state.get": "settings" };
const DESK_ANSWERS = { cancel_core_request: null, diagnostics_event: null, tray_mirror_set: null };
const DESK_NOT_YET = { update_check: "update_check is not available yet.", update_status: "update_status is not available yet." };

/**
 * A fake-host page answering the picks' fixtures (and `answers`, fixed
 * command answers), reduced motion, 1360×900, seeded onto the research tab.
 */
export async function newDeskPage(suite, picks, { hold = [], answers = {} } = {}) {
  const options = fakeOptionsFor({ ...DESK_PICKS, ...picks });
  const { page, problems } = await suite.browser.newPage(
    { ...options.answers, ...DESK_ANSWERS, ...answers },
    { failures: { ...options.failures, ...DESK_NOT_YET }, operations: options.operations, hold },
  );
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.setViewportSize({ width: 1360, height: 900 });
  await page.addInitScript(() => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.clear();
    localStorage.setItem("tarnagent.ui", JSON.stringify({ state: { setupCompletedVersion: "0.2.18", selection: "research" }, version: 0 }));
  });
  return { page, problems };
}

/** Loads the interface and waits until the research tab shows with its core ready. */
export async function showDesk(page, suite) {
  await page.goto(`${suite.server.url}/`);
  await page.locator("[data-core-state='ready']").waitFor({ state: "attached" });
  await page.locator("[data-surface='research'] .research").waitFor();
}

/** Tab presses until the focused control's name starts with `name` (its aria-label, else its label's text, else its text). */
export function tabber(page, most = 80) {
  const focusedText = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return (el?.getAttribute("aria-label") || el?.labels?.[0]?.textContent || el?.textContent || "").trim();
    });
  return async (name) => {
    for (let i = 0; i <= most; i++) {
      if ((await focusedText()).startsWith(name)) return;
      await page.keyboard.press("Tab");
    }
    assert.fail(`Tab never reached ${name}`);
  };
}

/**
 * Holds every core_request of `operation` until `release()`; each held call
 * then goes on to whatever answered before. `held()` counts the calls made.
 */
export async function holdOperation(page, operation) {
  await page.evaluate((op) => {
    const inner = window.__TARN__;
    let open;
    const gate = new Promise((resolve) => (open = resolve));
    window.__held = window.__held || {};
    window.__held[op] = { open, count: 0 };
    const invoke = async (cmd, args) => {
      if (cmd === "core_request" && args?.operation === op) {
        window.__held[op].count += 1;
        await gate;
      }
      return inner.invoke(cmd, args);
    };
    Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: inner.listen }), configurable: true });
  }, operation);
  return {
    release: () => page.evaluate((op) => window.__held[op].open(), operation),
    // Two animation frames first, so clicks already sent have been handled.
    held: () =>
      page.evaluate(
        (op) => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(window.__held[op].count)))),
        operation,
      ),
  };
}

/**
 * The page's boxes that may scroll, outside every open dialog, each with its
 * scroll offset: while a modal dialog is open there may be none (the engine
 * would draw their scroll bars over the dialog).
 */
export const scrollersBehind = (page) =>
  page.evaluate(() =>
    [...document.body.querySelectorAll("*")]
      .filter((el) => !el.closest("[role='dialog']") && !el.querySelector("[role='dialog']"))
      .filter((el) => {
        const s = getComputedStyle(el);
        return /auto|scroll/.test(`${s.overflowX} ${s.overflowY}`);
      })
      .map((el) => ({ box: `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`, top: Math.round(el.scrollTop) })),
  );

// research.state by query: the list, or a subject's read. Runs in the page.
function researchState(config) {
  const host = window.__TARN__;
  const invoke = (cmd, args) => {
    if (cmd !== "core_request" || !args || args.operation !== "research.state") return host.invoke(cmd, args);
    window.__TARN_FAKE__.calls.push({ cmd, args, label: "main", refused: false });
    const subject = args.query && args.query.subject;
    return Promise.resolve([200, subject ? config.subjects[subject] || { dossier: null, error_code: "no_dossier" } : config.list]);
  };
  Object.defineProperty(window, "__TARN__", { value: Object.freeze({ invoke, listen: host.listen }), configurable: true });
}

/** Answers research.state in `page` from `config` ({ list, subjects }), before the page loads. */
export async function answerResearchState(page, config) {
  await page.addInitScript({ content: `(${researchState.toString()})(${JSON.stringify(config)});` });
}

/**
 * Waits for two of the page's real rendering updates, so that what is
 * measured next is the layout drawn after the last change, with every
 * observer the page placed its parts from (the voice card follows its turn
 * from a ResizeObserver) run. The page's clock is fake, and with it
 * requestAnimationFrame, whose callbacks then run on the fake clock's
 * timers, not at a rendering update: a busy machine measured the page
 * before it settled. A ResizeObserver's first callback comes at the next
 * update; the second observer is made in a task after the first callback
 * (a message port, which the clock leaves alone), so it waits for the
 * update after. A page that draws no more (hidden, or stuck) fails the
 * wait after framesBoundMs with a sentence saying so, instead of holding the
 * sweep until its own time-out.
 */
export const framesBoundMs = 10_000;

export const frames = (page, boundMs = framesBoundMs) => {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(
      () => reject(new Error(`frames: the page drew no two rendering updates within ${boundMs} ms`)),
      boundMs,
    );
  });
  const drawn = page.evaluate(
    () =>
      new Promise((resolve) => {
        const port = new MessageChannel();
        const update = (then) => {
          const watch = new ResizeObserver(() => {
            watch.disconnect();
            then();
          });
          watch.observe(document.documentElement);
        };
        port.port1.onmessage = () => update(() => { port.port1.close(); resolve(); });
        update(() => port.port2.postMessage(null));
      }),
  );
  // The evaluation left behind by a bound that won its race is let go quietly.
  drawn.catch(() => {});
  return Promise.race([drawn, bound]).finally(() => clearTimeout(timer));
};
