// Helpers the browser tests that answer from the test kit's fixtures share:
// switching a command's or operation's recorded case, reading the fake
// host's call log, and the end-of-test check for refusals and page problems.
import assert from "node:assert/strict";
import { fixture, isOperation } from "../test-support/fixtures.js";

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

export const calls = (page) => page.evaluate(() => window.__TARN_FAKE__.calls.map((c) => ({ cmd: c.cmd, args: c.args, refused: c.refused })));
export const commands = async (page) => (await calls(page)).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|"));
export const emit = (page, event, payload = {}) => page.evaluate(([e, p]) => window.__TARN_FAKE__.emit(e, p), [event, payload]);
export const text = (page, t) => page.getByText(t, { exact: true });

export async function clean(page, problems) {
  const log = await calls(page);
  assert.deepEqual(log.filter((c) => c.refused).map((c) => c.cmd), [], "ACL refusals");
  assert.deepEqual(problems, { violations: [], consoleErrors: [], pageErrors: [] });
}
