#include "host/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <orvanel/product.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/assets.h"

namespace orvanel::host {

// Defines the one global object the interface looks for. invoke() posts
// {id, name, args} to the script message handler "orvanel"; the program
// answers later by calling the page's settling function with the same id,
// the outcome and the value (or the error text), written as a script. No
// JavaScript value is ever made on the program's side, so an answer may be
// held as long as a command needs (a view_wait while locked). Ids carry a
// random prefix of the page, so an answer meant for a page that has since been
// reloaded settles nothing. It only exists on the program's own pages.
const char* const kBridgeScript = R"JS((() => {
  if (location.protocol !== "orvanel:") return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvanel;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const page = crypto.randomUUID();
  const waiting = new Map();
  let next = 0;
  const invoke = (name, args) => {
    if (typeof name !== "string") return Promise.reject("command name must be a text");
    const id = page + ":" + ++next;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      try {
        post({ id, name, args: args === undefined ? {} : args });
      } catch (error) {
        waiting.delete(id);
        reject(error instanceof Error ? error.message : String(error));
      }
    });
  };
  // The host answers with the value's JSON text.
  const settle = (id, ok, text) => {
    const pending = waiting.get(id);
    if (!pending) return;
    waiting.delete(id);
    const value = JSON.parse(text);
    if (ok) pending.resolve(value);
    else pending.reject(String(value));
  };
  const constant = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, "orvanelHost", constant(Object.freeze({ invoke })));
  Object.defineProperty(window, "__orvanelSettle", constant(settle));
})();)JS";

namespace {

struct Shell {
  std::shared_ptr<const Dispatcher> dispatcher;
  ShellOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  guint awayTimer = 0;      // runs while the window is away
  bool everActive = false;  // the window has had the keyboard focus
};

void finishNotFound(WebKitURISchemeRequest* request) {
  static constexpr char kBody[] = "not found";
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof(kBody) - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof(kBody) - 1);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finishWith(WebKitURISchemeRequest* request, std::string body, const std::string& type,
                bool page) {
  auto size = static_cast<gint64>(body.size());
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : schemeHeaders(type, page)) {
    soup_message_headers_append(headers, std::string(name).c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers a request of the page from the asset table, else from the shell's
// resource route, else with not found.
void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view p = path ? path : "";
  if (const Asset* asset = findAsset(p)) {
    std::string body;
    try {
      body = decompressAsset(*asset);
    } catch (const std::exception& e) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    finishWith(request, std::move(body), std::string(contentTypeFor(asset->path)),
               asset->path.ends_with(".html"));
    return;
  }
  if (shell->options.resources) {
    std::optional<Resource> resource;
    try {
      resource = shell->options.resources(p);
    } catch (const std::exception&) {
      resource.reset();
    }
    if (resource) {
      finishWith(request, std::move(resource->body), resource->contentType, false);
      return;
    }
  }
  finishNotFound(request);
}

// Settles the page's request id with a command's outcome: the page's settle
// function gets the value's JSON text as an argument and parses it. The
// function's text never changes, so nothing is compiled per answer; a script
// per answer with the value as a literal left its compiled code in the web
// process, unseen by the collector, until a full collection.
// The view may be gone by the time a command answers; then nothing is sent.
void settle(GWeakRef* viewRef, const std::string& id, const Outcome& outcome) {
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(viewRef));
  if (!view) return;
  static constexpr char kBody[] = "window.__orvanelSettle(id, ok === 1, text)";
  std::string text = replyText(outcome.ok ? outcome.value : Json(outcome.error));
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "id", "s", id.c_str());
  g_variant_dict_insert(&args, "ok", "u", outcome.ok ? 1u : 0u);
  g_variant_dict_insert(&args, "text", "s", text.c_str());
  // WebKit reads the arguments and does not take the floating reference.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
  webkit_web_view_call_async_javascript_function(view, kBody, -1, arguments, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
  g_object_unref(view);
}

// One request of the page: {"id": text, "name": text, "args": any}. Every
// request with an id is answered, with the command's value or its error text.
void onBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(message), 0);
  std::string json = text ? text : "";
  g_free(text);
  auto request = parseRequest(json);
  std::string id = request ? request->id : requestId(json);
  if (id.empty()) return;  // not from the bridge: there is no one to answer

  auto viewRef = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(viewRef.get(), shell->view);
  if (!request) {
    settle(viewRef.get(), id,
           Outcome{false, nullptr, "a request names a command and its arguments"});
    return;
  }
  shell->dispatcher->dispatch(
      request->name, std::move(request->args),
      [viewRef, id = std::move(id)](Outcome outcome) { settle(viewRef.get(), id, outcome); });
}

// The page stays on the program's own scheme; links leave only through
// open_link.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view u = uri ? uri : "";
  bool own = u.starts_with(std::string(kScheme) + ":") || u == "about:blank";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The program defines no menu of its own, and WebKit's default one (Back,
// Reload, "Download Linked File", "Open Image in New Window", ...) offers
// navigation and downloads the page must not have: no menu is shown.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;
}

// ---- Locking without the page --------------------------------------------

// Locks through the application; answers whether it was unlocked.
bool lockApplication(Shell& shell) { return shell.options.lock && shell.options.lock(); }

// A reloaded page asks for the lock state first and shows the lock screen.
void reloadPage(Shell& shell) {
  if (shell.view) webkit_web_view_load_uri(shell.view, kStartUrl);
}

// The web process ended (a crash, or killed): its timers are gone with it,
// so the host locks at once, and a new web process draws the lock screen.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  lockApplication(*shell);
  reloadPage(*shell);
}

gboolean onAwayTooLong(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->awayTimer = 0;
  if (lockApplication(*shell)) reloadPage(*shell);
  return G_SOURCE_REMOVE;
}

// Away: not shown (hidden or never mapped), minimised, or without the
// keyboard focus it had. A window that never had the focus is not away for
// that alone: on a desktop the window manager gives it to a new window, and
// nobody could have typed the PIN into it; on a bare X server (tests) no
// window ever gets it.
bool windowAway(Shell& shell) {
  GtkWidget* window = shell.window;
  if (!gtk_widget_get_mapped(window)) return true;
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk &&
      (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN))) {
    return true;
  }
  if (gtk_window_is_active(GTK_WINDOW(window))) shell.everActive = true;
  return shell.everActive && !gtk_window_is_active(GTK_WINDOW(window));
}

// Starts the minute when the window goes away and cancels it when it comes
// back; a lock while away happens once per absence.
void reviewAway(Shell& shell) {
  if (!shell.window) return;
  bool away = windowAway(shell);
  if (away && !shell.awayTimer) {
    shell.awayTimer = g_timeout_add(kAwayLockMs, onAwayTooLong, &shell);
  } else if (!away && shell.awayTimer) {
    g_source_remove(std::exchange(shell.awayTimer, 0));
  }
}

gboolean onWindowStateEvent(GtkWidget*, GdkEventWindowState*, gpointer data) {
  reviewAway(*static_cast<Shell*>(data));
  return FALSE;
}

gboolean onWindowMapChange(GtkWidget*, GdkEvent*, gpointer data) {
  reviewAway(*static_cast<Shell*>(data));
  return FALSE;
}

void onWindowActiveChanged(GObject*, GParamSpec*, gpointer data) {
  reviewAway(*static_cast<Shell*>(data));
}

// The host's own watch over the page: the web process's end and the window's
// absence each lock without any help from the page.
void watchForLock(Shell& shell) {
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated),
                   &shell);
  g_signal_connect(shell.window, "window-state-event", G_CALLBACK(onWindowStateEvent), &shell);
  g_signal_connect(shell.window, "map-event", G_CALLBACK(onWindowMapChange), &shell);
  g_signal_connect(shell.window, "unmap-event", G_CALLBACK(onWindowMapChange), &shell);
  g_signal_connect(shell.window, "notify::is-active", G_CALLBACK(onWindowActiveChanged), &shell);
}

void onViewClose(WebKitWebView*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window) gtk_widget_destroy(shell->window);
}

void onWindowDestroy(GtkWidget*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->awayTimer) g_source_remove(std::exchange(shell->awayTimer, 0));
  shell->window = nullptr;
  shell->view = nullptr;
  gtk_main_quit();
}

WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  unsigned major = 0, minor = 0, micro = 0;
  std::string version(product::VERSION);
  std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* info = webkit_application_info_new();
  std::string name(product::NAME);
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), data);
}

// The web process runs in WebKit's sandbox (bubblewrap, with xdg-dbus-proxy
// for its bus): a mount namespace of its own that holds the system's read-only
// parts it needs and none of the user's files, the data directory included.
// Peer-supplied photo bytes reach the web process's image decoders; this is
// the wall between a decoder fault and the keys. It must be turned on before
// the first web process starts.
void enableSandbox(WebKitWebContext* context) {
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

// WebKit's memory-pressure handler measures each process's own dirty
// anonymous memory every poll interval (30 s by default) and releases memory
// above a fraction of the limit: above a third its caches, above a half
// everything it can, the script heap collected and freed memory given back.
// WebKit's default limit is the machine's memory (at most 3 GB), so a page
// grown by a long conversation kept its peak for good; these limits let it
// shrink back. At rest the page holds about 15 MB and the network process
// about 1 MB, below either threshold, so the handler costs one measurement
// (a read of the process's smaps) per interval and nothing else. The network
// process carries none of the page's loads (they come from the program's own
// scheme), so its memory has no reason to grow: it is measured every five
// minutes only. No process is ever killed for its size (the kill threshold
// stays off): the web process ending would lock the program.
constexpr unsigned kWebProcessMemoryLimitMb = 200;
constexpr unsigned kNetworkProcessMemoryLimitMb = 64;
constexpr double kNetworkProcessPollSeconds = 300;

WebKitMemoryPressureSettings* memoryPressure(unsigned limitMb) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limitMb);
  return settings;
}

WebKitWebContext* makeContext(Shell& shell) {
  // Set before the context starts the network process.
  WebKitMemoryPressureSettings* network = memoryPressure(kNetworkProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_poll_interval(network, kNetworkProcessPollSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  // Ephemeral: WebKit keeps no caches, storage or HSTS records on disk, so
  // the program's only files are its own three.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitMemoryPressureSettings* web = memoryPressure(kWebProcessMemoryLimitMb);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                  data, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  g_object_unref(data);
  enableSandbox(context);
  // One page for the program's whole life, loaded from memory: no page cache
  // and the smallest memory caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, serveAsset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), &shell);
  }
  return context;
}

// The page needs no network at all: everything it shows comes from the asset
// table and everything else goes through the bridge. Its policy allows no
// connection; a content rule also refuses every http and https request of the
// page outright, so a load the policy does not govern (a preload, a favicon
// WebKit fetches by itself) has no way out either.
constexpr char kNetworkRules[] =
    R"([{"trigger": {"url-filter": "^https?:"}, "action": {"type": "block"}}])";

struct FilterResult {
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
  GError* error = nullptr;
};

void onFilterSaved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<FilterResult*>(data);
  out->filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &out->error);
  out->done = true;
}

// Compiles the rules into a temporary directory that is removed again at once:
// WebKit keeps the compiled rules in memory, and the program keeps no files
// but its own three.
WebKitUserContentFilter* compileNetworkFilter() {
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("orvanel-rules-XXXXXX", &error);
  if (!dir) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot compile the page's network rules: " + text);
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir);
  GBytes* rules = g_bytes_new_static(kNetworkRules, sizeof(kNetworkRules) - 1);
  FilterResult result;
  webkit_user_content_filter_store_save(store, "network", rules, nullptr, onFilterSaved, &result);
  while (!result.done) g_main_context_iteration(nullptr, TRUE);
  g_bytes_unref(rules);
  g_object_unref(store);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  g_free(dir);
  if (!result.filter) {
    std::string text = result.error ? result.error->message : "unknown failure";
    g_clear_error(&result.error);
    throw std::runtime_error("cannot compile the page's network rules: " + text);
  }
  return result.filter;
}

WebKitUserContentManager* makeContentManager(Shell& shell) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::orvanel", G_CALLBACK(onBridgeMessage),
                   &shell);
  webkit_user_content_manager_register_script_message_handler(manager, "orvanel");
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

}  // namespace

void runShell(std::shared_ptr<const Dispatcher> dispatcher, ShellOptions options) {
  std::string identifier(product::IDENTIFIER), name(product::NAME);
  g_set_prgname(identifier.c_str());
  g_set_application_name(name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    throw std::runtime_error(std::string("cannot open display: ") + (display ? display : ""));
  }

  Shell shell{std::move(dispatcher), options};
  // The context, which admits the automation session, and the view it asks
  // for both exist before the main loop first runs (compiling the rules
  // below runs it). With the rules compiled first, a session request handled
  // during that loop, before the context existed, was never answered: now
  // and then the driver waited for ever on a program idle in its loop.
  WebKitWebContext* context = makeContext(shell);
  WebKitUserContentManager* manager = makeContentManager(shell);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is painted on the processor, without WebKit's GL compositor.
  // Unlocked on home, the web process held 62 MiB of anonymous memory with
  // the compositor and 13 MiB without (GL in software, as on a bare X server:
  // the compositor's and painting threads' buffers are ordinary memory there),
  // and the first paint came sooner. The interface is one small window with a
  // few short transitions and a particle canvas; the processor paints them.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The page plays no media of its own (the host plays the sounds), so
  // WebKit's default autoplay policy stays.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, "settings",
      settings, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);
  shell.view = view;
  // The network rules are in place before the page is loaded.
  WebKitUserContentFilter* filter = compileNetworkFilter();
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view), filter);
  webkit_user_content_filter_unref(filter);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &shell);
  g_signal_connect(view, "close", G_CALLBACK(onViewClose), &shell);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), &shell);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) throw std::runtime_error("cannot create the window");
  shell.window = window;
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 460, 820);
  GdkGeometry hints{};
  hints.min_width = 380;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroy), &shell);
  if (shell.options.windowReady) shell.options.windowReady(GTK_WINDOW(window));
  watchForLock(shell);

  webkit_web_view_load_uri(view, kStartUrl);
  gtk_widget_show_all(window);
  // A new window takes the keyboard focus; without a window manager (a
  // bare X server under test) nothing else would give it.
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  // The program may still run the loop to write what is pending; from here
  // on nothing of the page reaches this shell, which is about to go. (A stop
  // by a signal leaves the window open, and its page would go on calling.)
  if (shell.view) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(shell.view),
                                         &shell);
    g_signal_handlers_disconnect_by_data(shell.view, &shell);
  }
  if (shell.awayTimer) g_source_remove(std::exchange(shell.awayTimer, 0));
  if (shell.window) {
    g_signal_handlers_disconnect_by_data(shell.window, &shell);
    gtk_widget_destroy(std::exchange(shell.window, nullptr));
    shell.view = nullptr;
  }
  g_object_unref(context);
}

}  // namespace orvanel::host
