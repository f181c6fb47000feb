// The command bridge: the page posts one text to the script message handler "pellix", the secret,
// "1" or "0" for a bytes payload, the arguments' JSON text and the command's name, each of the first
// three ended by a line break (JSON text holds none, so the name, last, may hold anything), and
// receives {ok, value}; the bridge script turns that into a resolved or rejected promise. One text
// rather than an object, since a poll sends one every second: the object cost both processes the
// building and reading of four properties each time.
//
// Built-in operations the page may call (everything else of a family is refused):
//   plugin:window|minimize, maximize, unmaximize, toggle_maximize, close, start_dragging,
//                 is_maximized, is_visible, title
//   plugin:dialog|open     {options: {directory: true, multiple: false}} -> folder path or null
//   plugin:opener|open_url {url}  within the opener's scope
//   plugin:opener|open_path {path}
#include <string>

#include "pellix/json/writer.h"
#include "pellix/desktop/core.h"

namespace pellix::desktop {

namespace {

constexpr const char* handler_name = "pellix";

constexpr const char* bridge_script = R"js((function () {
  "use strict";
  if (window.__PELLIX__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.pellix;
  if (!handler) return;
  var secret = "@SECRET@";
  var listeners = new Map();
  var answers = new Map();
  function invoke(cmd, args) {
    var bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var text;
    try {
      text = bytes ? "{}" : JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    var name = String(cmd);
    return handler.postMessage(secret + "\n" + (bytes ? "1" : "0") + "\n" + text + "\n" + name).then(function (raw) {
      // A poll's answer is mostly the one before, word for word: that one's value again (nobody
      // changes an answer) rather than another of the same, read anew.
      var last = answers.get(name);
      if (last && last.raw === raw) return last.ok ? last.value : Promise.reject(last.value);
      var r;
      try { r = JSON.parse(raw); } catch (e) { return Promise.reject("the answer was not JSON"); }
      answers.set(name, { raw: raw, ok: !!(r && r.ok === true), value: r ? r.value : "the command bridge gave no answer" });
      if (r && r.ok === true) return r.value;
      return Promise.reject(r ? r.value : "the command bridge gave no answer");
    });
  }
  function listen(event, callback) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    set.add(callback);
    return Promise.resolve(function () { set.delete(callback); });
  }
  function unlisten(event, callback) {
    var set = listeners.get(event);
    if (set) set.delete(callback);
  }
  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (callback) {
      try { callback({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, "__PELLIX__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();)js";

// The posted text in its four parts; false when it is not of that shape.
struct Posted {
  std::string secret;
  bool bytes = false;
  std::string args;
  std::string name;
};

bool read_posted(JSCValue* message, Posted& out) {
  if (!jsc_value_is_string(message)) return false;
  char* raw = jsc_value_to_string(message);
  std::string text = raw ? raw : "";
  g_free(raw);
  std::size_t first = text.find('\n');
  if (first == std::string::npos) return false;
  std::size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) return false;
  std::size_t third = text.find('\n', second + 1);
  if (third == std::string::npos) return false;
  out.secret = text.substr(0, first);
  out.bytes = text.compare(first + 1, second - first - 1, "1") == 0;
  out.args = text.substr(second + 1, third - second - 1);
  out.name = text.substr(third + 1);
  return true;
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

bool bool_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  bool out = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  return out;
}

// Answers the page right away, on the main thread.
void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& json) {
  std::string envelope = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + json + "}";
  // Sent as text and parsed by the bridge script: a value built here would lose its key order on
  // its way to the page.
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

struct Reply::State {
  AppHandle app;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> done{false};

  State(AppHandle handle, WebKitScriptMessageReply* r, JSCContext* c) : app(std::move(handle)), reply(r), context(c) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void settle(bool ok, std::string json) {
    if (done.exchange(true)) return;
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    reply = nullptr;
    context = nullptr;
    // The WebKit objects belong to the main thread; after the loop has gone they are left be.
    app.post([r, c, ok, json = std::move(json)] {
      answer_now(r, c, ok, json);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  ~State() { settle(false, json::quoted("the command ended without an answer")); }
};

void Reply::resolve(std::string json) const { state_->settle(true, std::move(json)); }
void Reply::reject(std::string json) const { state_->settle(false, std::move(json)); }
bool Reply::settled() const { return state_->done.load(); }

namespace {

void refuse(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  answer_now(reply, context, false, json::quoted(text));
}

// Window, dialog and opener operations of the page, as the permission table grants them.
bool run_builtin(Window::Impl& impl, const std::string& name, JSCValue* args, const Reply& reply) {
  Core& core = *impl.core;
  Window& window = impl.facade;
  auto done = [&](bool) { reply.resolve("null"); };
  if (name == "plugin:window|minimize") return done(window.minimize()), true;
  if (name == "plugin:window|maximize") {
    gtk_window_maximize(GTK_WINDOW(impl.window));
    return done(true), true;
  }
  if (name == "plugin:window|unmaximize") {
    gtk_window_unmaximize(GTK_WINDOW(impl.window));
    return done(true), true;
  }
  if (name == "plugin:window|toggle_maximize") return done(window.toggle_maximize()), true;
  if (name == "plugin:window|close") return done(window.close()), true;
  if (name == "plugin:window|start_dragging") return done(window.start_dragging()), true;
  if (name == "plugin:window|is_maximized") return reply.resolve(window.is_maximized() ? "true" : "false"), true;
  if (name == "plugin:window|is_visible") return reply.resolve(window.is_visible() ? "true" : "false"), true;
  if (name == "plugin:window|title") return reply.resolve(json::quoted(impl.config.title)), true;
  if (name == "plugin:dialog|open") {
    JSCValue* options = jsc_value_object_get_property(args, "options");
    bool directory = options && jsc_value_is_object(options) && bool_property(options, "directory");
    FolderPick pick;
    if (directory) {
      pick.title = string_property(options, "title");
      pick.start = string_property(options, "defaultPath");
    }
    if (options) g_object_unref(options);
    if (!directory || !core.dialog.pick_folder) {
      reply.reject(json::quoted("only a folder can be picked"));
      return true;
    }
    core.dialog.pick_folder(&window, pick, [reply](std::optional<std::filesystem::path> chosen) {
      reply.resolve(chosen ? json::quoted(chosen->string()) : "null");
    });
    return true;
  }
  if (name == "plugin:opener|open_url") {
    std::string url = string_property(args, "url");
    if (!url_in_scope(url, core.opener.url_scope)) {
      reply.reject(json::quoted("Not allowed to open url " + url));
    } else if (!core.opener.launch || !core.opener.launch(url).has_value()) {
      reply.reject(json::quoted("Failed to open url " + url));
    } else {
      reply.resolve("null");
    }
    return true;
  }
  if (name == "plugin:opener|open_path") {
    std::string path = string_property(args, "path");
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    bool ok = uri && core.opener.launch && core.opener.launch(uri).has_value();
    g_free(uri);
    if (ok) {
      reply.resolve("null");
    } else {
      reply.reject(json::quoted("Failed to open path " + path));
    }
    return true;
  }
  return false;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  Core& core = *impl->core;
  JSCContext* context = jsc_value_get_context(message);
  // Only our own page may call: the web view must be on our origin, and the call must carry the
  // secret that only our bridge script holds (frames of other origins do not have it).
  Posted posted;
  if (!is_own_origin(core, impl->facade.url()) || !read_posted(message, posted) || posted.secret != core.secret) {
    refuse(reply, context, "the command bridge answers only the application's own page");
    return TRUE;
  }
  std::string name = std::move(posted.name);
  Reply answer(std::make_shared<Reply::State>(AppHandle(core.shared_from_this()), reply, context));
  if (name.starts_with("plugin:")) {
    JSCValue* args = jsc_value_new_from_json(context, posted.args.empty() ? "{}" : posted.args.c_str());
    bool known = args && jsc_value_is_object(args) && run_builtin(*impl, name, args, answer);
    if (args) g_object_unref(args);
    if (!known) answer.reject(json::quoted(name + " not allowed"));
    return TRUE;
  }
  CommandCall call{name, std::move(posted.args), posted.bytes};
  if (call.args.empty()) call.args = "{}";
  if (!core.invoke || !core.invoke(AppHandle(core.shared_from_this()), call, answer)) answer.reject(json::quoted("Command " + name + " not found"));
  return TRUE;
}

}  // namespace

void install_bridge(Window::Impl& window, WebKitUserContentManager* manager) {
  Core& core = *window.core;
  std::string script = bridge_script;
  script.replace(script.find("@SECRET@"), 8, core.secret);
  std::string pattern = core.origin + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::pellix", G_CALLBACK(on_message), &window);
}

}  // namespace pellix::desktop
