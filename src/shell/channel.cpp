// The page-to-host command channel and event delivery to pages.
//
// A call arrives as {cmd, args, key} on the window's script-message handler.
// It is checked in this order: the view shows a page of mantle://localhost,
// the key is the bridge's, the command is granted to the window's label. Only
// then are the arguments decoded and the call handed on. Every call gets
// exactly one answer, as the envelope text {"ok": value} or {"err": "text"}.
#include <nlohmann/json.hpp>

#include "async/main_thread.hpp"
#include "shell/call_args.hpp"
#include "shell/detail/core.hpp"
#include "shell/origin.hpp"
#include "util/encoding.hpp"
#include "util/glib.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tarn::shell::detail {

namespace {

constexpr std::string_view kTarget = "shell::channel";

// The bridge: runs at document start in the top frame of app pages only, in
// the page's world. The key stays inside the closure.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  'use strict';
  const key = '@KEY@';
  const port = window.webkit.messageHandlers.tarn;
  const post = port.postMessage.bind(port);
  const parse = JSON.parse;

  const invoke = (cmd, args) => {
    let sent;
    try {
      sent = post({ cmd: String(cmd), args: args === undefined ? {} : args, key });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return sent.then((answer) => {
      if (typeof answer !== 'string') throw 'no answer from the host';
      const envelope = parse(answer);
      if (Object.prototype.hasOwnProperty.call(envelope, 'err')) throw envelope.err;
      return envelope.ok;
    });
  };

  // event name -> { handlers: Set, ready: Promise }
  const table = new Map();

  const unlisten = (event, handler) => {
    const entry = table.get(event);
    if (!entry || !entry.handlers.delete(handler) || entry.handlers.size > 0) return Promise.resolve();
    table.delete(event);
    return invoke('plugin:event|unlisten', { event });
  };

  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw 'listen needs a function';
    event = String(event);
    let entry = table.get(event);
    if (!entry) {
      entry = { handlers: new Set(), ready: invoke('plugin:event|listen', { event }) };
      table.set(event, entry);
      entry.ready.catch(() => { if (table.get(event) === entry) table.delete(event); });
    }
    entry.handlers.add(handler);
    await entry.ready;
    return () => unlisten(event, handler);
  };

  const dispatch = (event, payloadText) => {
    const entry = table.get(event);
    if (!entry) return;
    const payload = parse(payloadText);
    for (const handler of [...entry.handlers]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  const emit = (event, payload) => invoke('plugin:event|emit', { event: String(event), payload: payload ?? null });
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target: String(target), event: String(event), payload: payload ?? null });

  const api = Object.freeze(Object.create(null, {
    invoke: { value: invoke, enumerable: true },
    listen: { value: listen, enumerable: true },
    unlisten: { value: unlisten, enumerable: true },
    emit: { value: emit, enumerable: true },
    emitTo: { value: emitTo, enumerable: true },
    __dispatch: { value: dispatch },
  }));
  Object.defineProperty(window, '__TARN__', { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

// Runs in the page when an event is delivered; `name` and `payload` arrive as
// arguments, never as script text.
constexpr const char* kDispatchBody = "const bridge = window.__TARN__; if (bridge) bridge.__dispatch(name, payload);";

// Host namespaces: a page may not emit under them.
constexpr std::string_view kReservedPrefixes[] = {"core://",  "account://", "oauth://", "secrets://", "plugins://",
                                                  "update://", "tray://",   "menu://",  "speech://"};

// Answers on the main thread; the reply and its JavaScript context are
// released there too.
class WebReply final : public ReplySink {
 public:
  WebReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

  void deliver(std::string envelope) override {
    auto send = [reply = reply_, js = js_, envelope = std::move(envelope)] {
      const glib::ObjectPtr<JSCValue> value(jsc_value_new_string(js, envelope.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      send();
    } else {
      async::post_main(std::move(send));
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  const glib::ObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  const glib::StringPtr raw(jsc_value_to_string(value.get()));
  return std::string(raw.get());
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct DecodedArgs {
  nlohmann::json value;
  NumberTexts numbers;
};

// The arguments as JSON, with the texts of their numbers; a missing or
// undefined value is an empty object.
Result<DecodedArgs> decode_args(JSCValue* message) {
  const glib::ObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
  if (!args || jsc_value_is_undefined(args.get())) return DecodedArgs{nlohmann::json::object(), {}};
  const glib::StringPtr text(jsc_value_to_json(args.get(), 0));
  if (!text) return fail("arguments are not JSON");
  NumberTexts numbers;
  auto parsed = read_call_args(text.get(), numbers);
  if (!parsed) return fail("arguments are not JSON: " + parsed.error().message());
  return DecodedArgs{std::move(parsed).value(), std::move(numbers)};
}

// Letters, digits, "-", "/", ":" and "_"; bytes of non-ASCII characters pass.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> string_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The four page-event commands, answered by the shell itself.
void handle_event_command(Core& core, Window& window, const Invocation& call) {
  const auto event = string_arg(call.args(), "event");
  if (!event || !valid_event_name(*event)) {
    call.reject("invalid event name");
    return;
  }
  if (call.name() == kEventListen) {
    window.listened.insert(*event);
    call.resolve(nullptr);
    return;
  }
  if (call.name() == kEventUnlisten) {
    window.listened.erase(*event);
    call.resolve(nullptr);
    return;
  }
  for (auto prefix : kReservedPrefixes) {
    if (std::string_view(*event).starts_with(prefix)) {
      call.reject("event " + *event + " is reserved for the host");
      return;
    }
  }
  std::optional<std::string> target;
  if (call.name() == kEventEmitTo) {
    target = string_arg(call.args(), "target");
    if (!target) {
      call.reject("emit_to needs a target label");
      return;
    }
  } else if (call.name() != kEventEmit) {
    call.reject("Command " + call.name() + " not found");
    return;
  }
  const auto payload = call.args().value("payload", nlohmann::json());
  // Page events reach page listeners only, never the host's.
  core.deliver(target, *event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  call.resolve(nullptr);
}

}  // namespace

const std::string& bridge_key() {
  static const std::string key = random_hex(32);
  return key;
}

std::string bridge_script(std::string_view key) {
  std::string source(kBridgeTemplate);
  source.replace(source.find("@KEY@"), 5, key);  // hex digits only
  return source;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& window = *static_cast<Window*>(data);
  auto sink = std::make_shared<WebReply>(reply, jsc_value_get_context(message));
  const auto core = window.core.lock();
  if (!core) {
    sink->deliver(err_envelope("the application has ended"));
    return TRUE;
  }
  const auto name = jsc_value_is_object(message) ? string_property(message, "cmd") : std::nullopt;
  if (!name) {
    sink->deliver(err_envelope("invalid command message"));
    return TRUE;
  }

  const char* uri = webkit_web_view_get_uri(window.view);
  const auto key = string_property(message, "key");
  const bool from_bridge = key && same_secret(*key, bridge_key());
  if (!from_bridge || !core->context.grants.permits(*name, window.label, uri ? uri : "")) {
    sink->deliver(err_envelope(acl_refusal(*name)));
    return TRUE;
  }

  auto args = decode_args(message);
  if (!args) {
    sink->deliver(err_envelope("invalid arguments for command " + *name + ": " + args.error()));
    return TRUE;
  }
  Invocation call(*name, std::move(args->value), std::move(args->numbers), window.label, std::move(sink));

  if (name->starts_with("plugin:event|")) {
    handle_event_command(*core, window, call);
    return TRUE;
  }
  bool taken = false;
  try {
    App app = core->handle();
    taken = core->command && core->command(app, call);
  } catch (const std::exception& e) {
    log::error(kTarget, "command " + *name + " threw: " + e.what());
    call.reject("Command " + *name + " failed");
    return TRUE;
  }
  if (!taken) call.reject("Command " + *name + " not found");
  return TRUE;
}

void deliver_to_page(Window& window, std::string_view name, std::string_view payload_json) {
  // Only the app's pages hold the dispatcher; never hand data to another page.
  const char* uri = webkit_web_view_get_uri(window.view);
  if (!uri || !is_app_uri(uri)) return;
  const std::string name_text(name);
  const std::string payload_text(payload_json);
  if (!g_utf8_validate(name_text.c_str(), static_cast<gssize>(name_text.size()), nullptr)) {
    log::warn(kTarget, "event with a name that is not UTF-8 dropped");
    return;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name_text.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  webkit_web_view_call_async_javascript_function(window.view, kDispatchBody, -1, g_variant_builder_end(&builder),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tarn::shell::detail
