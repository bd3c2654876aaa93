// A stand-in for the window shell's page bridge (window.__TARN__) that
// enforces the same per-window grants. Self-contained (no imports, no outer
// names) so that browser tests can inject its source as an init script.
//
// createFakeHost({ grants, label, answers, failures, hold, handlers }):
//   grants   [[key, [labels…]], …]  the resolved grant table
//   label    the calling window's label; by default "tray" when the page's
//            fragment is "#tray", else "main"
//   answers  { command: value }       fixed answers
//   failures { command: reason }      fixed rejections
//   hold     [command, …]             calls left pending until release()
//   handlers { command: (args) => value or Promise }  scripted answers
//   operations { operation: {status, data} or {error} }  the fake core's
//            answers to "core_request", by operation name
// Answers { bridge, calls, answers, failures, operations, emit(event, payload),
// release(command, value), install(window) }; answers, failures and
// operations may be changed while the page runs.

/**
 * @param {{ grants: Array<[string, string[]]>, label?: string,
 *           answers?: Record<string, unknown>,
 *           handlers?: Record<string, (args: any) => unknown> }} options
 */
export function createFakeHost(options) {
  const grants = new Map(options.grants);
  const answers = options.answers || {};
  const handlers = options.handlers || {};
  const failures = options.failures || {};
  const operations = options.operations || {};
  const held = new Set(options.hold || []);
  const waiting = new Map();
  const hostNamespaces = ["core://", "account://", "oauth://", "secrets://", "plugins://", "update://", "tray://", "menu://", "speech://"];
  const calls = [];
  const listeners = new Map();

  const label = () =>
    options.label || (typeof location !== "undefined" && location.hash === "#tray" ? "tray" : "main");

  const deliver = (event, payload) => {
    for (const handler of [...(listeners.get(event) || [])]) handler({ event, payload });
  };

  const run = (cmd, args) => {
    switch (cmd) {
      case "plugin:event|listen":
      case "plugin:event|unlisten":
        return null;
      case "plugin:event|emit":
      case "plugin:event|emit_to": {
        const name = String(args && args.event);
        if (hostNamespaces.some((prefix) => name.startsWith(prefix))) {
          throw `Events under ${name.slice(0, name.indexOf("://") + 3)} are the host's own.`;
        }
        deliver(name, args.payload === undefined ? null : args.payload);
        return null;
      }
    }
    if (held.has(cmd)) {
      return new Promise((resolve) => {
        if (!waiting.has(cmd)) waiting.set(cmd, []);
        waiting.get(cmd).push(resolve);
      });
    }
    if (Object.prototype.hasOwnProperty.call(handlers, cmd)) return handlers[cmd](args);
    if (cmd === "core_request" && args && Object.prototype.hasOwnProperty.call(operations, args.operation)) {
      const recorded = operations[args.operation];
      if (recorded.error) return Promise.reject(recorded.error);
      return [recorded.status, recorded.data];
    }
    if (Object.prototype.hasOwnProperty.call(failures, cmd)) return Promise.reject(failures[cmd]);
    if (Object.prototype.hasOwnProperty.call(answers, cmd)) return answers[cmd];
    throw `The fake host has no answer for ${cmd}.`;
  };

  const invoke = (cmd, args) => {
    const key = String(cmd);
    const allowed = (grants.get(key) || []).includes(label());
    calls.push({ cmd: key, args: args === undefined ? {} : args, label: label(), refused: !allowed });
    if (!allowed) return Promise.reject(`Command ${key} not allowed by ACL`);
    try {
      return Promise.resolve(run(key, args)).then((value) => (value === undefined ? null : value));
    } catch (error) {
      return Promise.reject(typeof error === "string" ? error : String(error));
    }
  };

  const listen = async (event, handler) => {
    await invoke("plugin:event|listen", { event });
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return async () => {
      const set = listeners.get(event);
      if (set && set.delete(handler) && set.size === 0) {
        listeners.delete(event);
        await invoke("plugin:event|unlisten", { event });
      }
    };
  };

  // Answers every held call of a command with the value and stops holding it.
  const release = (cmd, value) => {
    held.delete(cmd);
    for (const resolve of waiting.get(cmd) || []) resolve(value);
    waiting.delete(cmd);
  };

  const bridge = Object.freeze({ invoke, listen });
  const fake = { calls, answers, failures, operations, emit: deliver, release };
  return {
    bridge,
    ...fake,
    install(win) {
      Object.defineProperty(win, "__TARN__", { value: bridge, configurable: true });
      Object.defineProperty(win, "__TARN_FAKE__", { value: fake, configurable: true });
    },
  };
}
