/*
 * Runs the application's windows in WebKitGTK and routes page messages. Build initialises GTK and
 * sets up the host state: the rights, the event queue, the App, a website data manager under
 * per-user folders named by the identifier, and the "kivo" scheme that ServeFile answers. It then
 * starts the calls thread and opens each window. A page reaches OnMessage through one
 * script-message handler: core operations run at once on the main thread, anything else goes
 * through the ThreadQueue to the calls thread, whose answer returns through MainQueue to the
 * Reply. Events from any thread also pass through MainQueue and leave in batches through Deliver.
 */
#include "client/desktop/src/platform/webview/host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <variant>
#include <vector>

#include "client/desktop/src/platform/thread_queue.h"
#include "client/desktop/src/platform/webview/internal/calls.h"
#include "client/desktop/src/platform/webview/internal/gobject_ref.h"
#include "client/desktop/src/platform/webview/internal/main_queue.h"
#include "client/desktop/src/platform/webview/internal/scripts.h"
#include "client/desktop/src/platform/webview/message.h"

namespace desktop::platform::webview {
namespace {

using internal::GObjectRef;
using internal::GRef;
using internal::MainQueue;
using nlohmann::json;

using OriginRef = GRef<WebKitSecurityOrigin, webkit_security_origin_ref, webkit_security_origin_unref>;

// The page's reply slot for one call. Answered once, on the main thread; the
// WebKit objects are released there too, whichever thread drops the last
// reference.
class Reply {
 public:
  // The reply and the JS context come borrowed from the signal, so Share takes a reference of its
  // own and keeps them alive after the handler returns.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<MainQueue> queue)
      : reply_(ReplyRef::Share(reply)), context_(GObjectRef<JSCContext>::Share(context)), queue_(std::move(queue)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    // handed back on the main thread; once the event loop has ended they
    // stay with the process
    queue_->Post([reply = reply_.Release(), context = context_.Release()] {
      ReplyRef::Adopt(reply);
      GObjectRef<JSCContext>::Adopt(context);
    });
  }

  // On the main thread.
  void Answer(bool ok, const json& value) {
    // The answer reaches the page as one JS string made by encode_answer.
    std::string text = encode_answer(ok, value);
    auto v = GObjectRef<JSCValue>::Adopt(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), v.get());
  }

  // From any thread: posts the answer to the main thread.
  static void Post(const std::shared_ptr<Reply>& reply, bool ok, json value) {
    // The task holds its own shared_ptr, so the Reply outlives a calls thread that drops its copy
    // before the main thread has answered.
    reply->queue_->Post([reply, ok, value = std::move(value)] { reply->Answer(ok, value); });
  }

 private:
  using ReplyRef = GRef<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref>;

  ReplyRef reply_;
  GObjectRef<JSCContext> context_;
  std::shared_ptr<MainQueue> queue_;
};

// For example, "host: operation not allowed: core:event|listen".
std::string not_allowed(const Operation& op) { return "host: operation not allowed: " + op.facility + "|" + op.name; }

struct Subscription {
  std::string event;
  // The handler id the page sent with listen; within one window each id appears at most once,
  // because listen removes any earlier entry with the same id first.
  long long id;
};

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<Subscription> subscriptions;
  // A back-pointer to the host, used by the static GLib callbacks that receive only the Window.
  Application::Host* host = nullptr;
};

bool same_origin(WebKitSecurityOrigin* a, const char* uri) {
  if (uri == nullptr) return false;
  // The new origin is adopted, so it is released when the function returns.
  OriginRef owned = OriginRef::Adopt(webkit_security_origin_new_for_uri(uri));
  WebKitSecurityOrigin* b = owned.get();
  return g_strcmp0(webkit_security_origin_get_protocol(a), webkit_security_origin_get_protocol(b)) == 0 &&
         g_strcmp0(webkit_security_origin_get_host(a), webkit_security_origin_get_host(b)) == 0 &&
         webkit_security_origin_get_port(a) == webkit_security_origin_get_port(b);
}

}  // namespace

struct Application::Host {
  AppContext context;
  std::shared_ptr<const AccessRights> rights;
  // Shared with HostEvents and every Reply, so they can still post to the main thread from other
  // threads.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  AppHandle app;
  // Empty when no URL opener was registered; opener operations then count as unavailable and links
  // are never opened.
  std::optional<UrlOpenerFacility> opener;
  GObjectRef<WebKitWebContext> web_context;
  OriginRef own_origin;
  std::vector<std::unique_ptr<Window>> windows;
  std::vector<std::string> page_scripts;
  std::function<void(const std::string&)> on_listen;
  ThreadQueue<internal::Call>::Sender calls;
  // True only while Run is inside gtk_main, so destroying the windows outside it does not call
  // gtk_main_quit.
  bool running = false;

  ~Host() {
    queue->Close();
    for (auto& w : windows) {
      // Windows the user has already closed were set to null by on_window_destroyed.
      if (w->window != nullptr) gtk_widget_destroy(w->window);
    }
  }

  // The view's current URI is compared with the origin of the first window's start URL; a view
  // with no URI counts as not showing its own page.
  bool OwnPage(const Window& w) const { return same_origin(own_origin.get(), webkit_web_view_get_uri(w.view)); }

  // Delivers the events, in order, to every subscriber, of every window or
  // of `target`: one call of the page's fixed delivery function per web
  // view for the whole batch.
  void Deliver(const internal::EventBatch& events, const std::string* target) {
    std::vector<internal::Delivery> deliveries;
    for (auto& w : windows) {
      // With a target, only windows with that label receive the events; an unknown label reaches
      // nobody.
      if (target != nullptr && w->label != *target) continue;
      deliveries.clear();
      for (const internal::QueuedEvent& e : events) {
        for (const Subscription& s : w->subscriptions) {
          // Events form the outer loop and subscribers the inner one, so emit order is kept. For
          // example, events [a, b] with subscribers {1:a, 2:b, 3:a} give (1,a), (3,a), (2,b).
          if (s.event == e.name) deliveries.push_back({s.id, e.name, e.payload_json});
        }
      }
      // A window without a matching subscriber gets no script call at all.
      if (deliveries.empty()) continue;
      const std::string batch = internal::delivery_batch(deliveries);
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert_value(&dict, std::string(internal::kDeliveryArgument).c_str(),
                                  g_variant_new_string(batch.c_str()));
      // held here: WebKit does not sink a floating reference, which would
      // keep every batch in this process
      GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
      webkit_web_view_call_async_javascript_function(w->view, internal::kDeliveryFunction.data(),
                                                     static_cast<gssize>(internal::kDeliveryFunction.size()), arguments,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
      g_variant_unref(arguments);
    }
  }

  // The host operations that run at once on the main thread: application
  // information and events.
  void RunOnMain(Window& w, const Operation& op, const PageMessage& m, const std::shared_ptr<Reply>& reply) {
    auto member = [&](const char* key) { return internal::member(m.arguments, key); };
    const std::string bad = "host: invalid arguments for " + m.cmd;
    if (op.facility == "core:app") {
      // These operations read no arguments; any core:app name other than name and version is
      // answered with the identifier.
      if (op.name == "name") reply->Answer(true, context.product_name);
      else if (op.name == "version") reply->Answer(true, context.version.ToString());
      else reply->Answer(true, context.identifier);
      return;
    }
    // Every core:event operation needs a string "event" argument; anything else answers with the
    // invalid-arguments text.
    const json* event = member("event");
    if (event == nullptr || !event->is_string()) {
      reply->Answer(false, bad);
      return;
    }
    const std::string& name = event->get_ref<const std::string&>();
    if (op.name == "listen" || op.name == "unlisten") {
      const json* id = member("id");
      if (id == nullptr || !id->is_number_integer()) {
        reply->Answer(false, bad);
        return;
      }
      long long handler = id->get<long long>();
      // Removing the id first lets listen replace an earlier subscription with the same id, and
      // makes unlisten of an unknown id succeed.
      std::erase_if(w.subscriptions, [&](const Subscription& s) { return s.id == handler; });
      if (op.name == "listen") w.subscriptions.push_back(Subscription{name, handler});
      reply->Answer(true, nullptr);
      // on_listen runs only after the page has its answer, and gets the event name.
      if (op.name == "listen" && on_listen) on_listen(name);
      return;
    }
    const json* payload = member("payload");
    // The payload is written compactly, invalid UTF-8 is replaced instead of throwing, and a
    // missing payload is sent as null.
    std::string text = payload == nullptr ? "null" : payload->dump(-1, ' ', false, json::error_handler_t::replace);
    const internal::EventBatch one = {{name, std::move(text)}};
    if (op.name == "emit") {
      // emit reaches every window, the sender's own included.
      Deliver(one, nullptr);
    } else {
      const json* target = member("target");
      if (target == nullptr || !target->is_string()) {
        reply->Answer(false, bad);
        return;
      }
      // Any core:event name other than listen, unlisten and emit reaches here and is handled as
      // emit_to.
      Deliver(one, &target->get_ref<const std::string&>());
    }
    reply->Answer(true, nullptr);
  }

  void OnMessage(Window& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    // The Reply is made first, so each early return below can answer, and the page always gets a
    // reply.
    auto reply = std::make_shared<Reply>(raw_reply, jsc_value_get_context(value), queue);
    if (!jsc_value_is_string(value)) {
      reply->Answer(false, std::string(kErrNotJson));
      return;
    }
    char* text = jsc_value_to_string(value);
    auto message = decode_page_message(text);
    g_free(text);
    if (!message.ok()) {
      reply->Answer(false, message.error());
      return;
    }
    PageMessage& m = message.value();
    // Empty for the program's own commands, which have no host operation.
    std::optional<Operation> op = find_host_operation(m.cmd);
    // Only the host's own operations look at the caller's page; the
    // program's commands skip the origin comparison.
    Caller caller{w.label, op && OwnPage(w)};
    // An opener operation is unavailable without a registered opener, and a shell one without
    // declared programs, which Build clears when no child-process facility is registered.
    bool available = op && (op->facility != "opener" || opener) && (op->facility != "shell" || !context.external_programs.empty());
    // An unavailable host command is answered as not found rather than as not allowed.
    if (is_host_command(m.cmd) && !available) {
      reply->Answer(false, command_not_found_text(m.cmd));
      return;
    }
    // Rights are checked only for host operations; program commands pass straight through to the
    // calls thread.
    if (op && !rights->Allows(*op, caller)) {
      reply->Answer(false, not_allowed(*op));
      return;
    }
    // Facilities starting with "core:" finish here on the main thread; opener and shell operations
    // and program commands go to the calls thread.
    if (op && op->facility.starts_with("core:")) {
      RunOnMain(w, *op, m, reply);
      return;
    }
    // The callback may run on the calls thread, so Reply::Post moves the answer back to the main
    // thread.
    calls.Send(internal::Call{std::move(m.cmd), std::move(m.arguments), op, w.label, caller.own_page,
                              [reply](bool ok, json value) { Reply::Post(reply, ok, std::move(value)); }});
  }

  // Links for a new window, or clicked with Ctrl or Shift, go to the URL
  // opener; everything that would leave the application's own page is
  // refused.
  bool OnDecidePolicy(Window& w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Returning false leaves other decision types, such as responses, to WebKit's default
      // handling.
      return false;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri == nullptr ? "" : uri;
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    bool modified = (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (link && modified)) {
      webkit_policy_decision_ignore(decision);
      // The same URL scope and caller rules apply as for an open_url call made by the page.
      if (opener && rights->AllowsUrl(url, Caller{w.label, OwnPage(w)})) {
        Status s = opener->launch(url);
        if (!s.ok()) std::fprintf(stderr, "[host] could not open %s: %s\n", url.c_str(), s.error().c_str());
      } else {
        std::fprintf(stderr, "[host] refused to open %s\n", url.c_str());
      }
      return true;
    }
    // The page keeps its state only in memory: a reload or a step through
    // history would show a fresh page over a live connection. The
    // development build lets them through for its server's live reload.
    WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    // Only embedded pages refuse reloads and history steps; a development server's page may
    // reload.
    if (std::holds_alternative<EmbeddedPage>(context.page) &&
        (kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD)) {
      std::fprintf(stderr, "[host] refused to reload or leave the page\n");
      webkit_policy_decision_ignore(decision);
      return true;
    }
    // Any other navigation must stay on the own origin; a null URI never matches, so it is
    // refused.
    if (same_origin(own_origin.get(), uri)) {
      webkit_policy_decision_use(decision);
      return true;
    }
    std::fprintf(stderr, "[host] refused navigation to %s\n", url.c_str());
    webkit_policy_decision_ignore(decision);
    return true;
  }

  void ServeFile(WebKitURISchemeRequest* request) {
    const auto* page = std::get_if<EmbeddedPage>(&context.page);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A development build has no embedded page, so every kivo request fails; a null path is looked
    // up as "", which means the index.
    const EmbeddedFile* file = page == nullptr ? nullptr : find_file(page->files, path == nullptr ? "" : path);
    auto bytes = file == nullptr ? Result<std::string>(Fail("host: no such file")) : expand(*file);
    if (!bytes.ok()) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes move to the heap, and GBytes owns them from here: its free function deletes the
    // string when its last reference goes.
    auto* owned = new std::string(std::move(bytes).value());
    auto data = GRef<GBytes, g_bytes_ref, g_bytes_unref>::Adopt(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
    auto stream = GObjectRef<GInputStream>::Adopt(g_memory_input_stream_new_from_bytes(data.get()));
    auto response = GObjectRef<WebKitURISchemeResponse>::Adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(data.get()))));
    // file is non-null here, because a null file had already produced the failed result handled
    // above.
    std::string type(file->content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Cross-origin access is allowed only to the embedded origin itself.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kEmbeddedOrigin).c_str());
    // The CSP header is added only when the context sets one.
    if (!context.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", context.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  void OpenWindow(const WindowSettings& settings);
};

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->host->OnMessage(*w, value, reply);
  // Returning TRUE tells WebKit the message is handled; the reply is answered now or later from
  // the queue.
  return TRUE;
}

gboolean on_policy_decision(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data) {
  auto* w = static_cast<Window*>(data);
  // TRUE means the decision was made here; FALSE leaves it to WebKit.
  return w->host->OnDecidePolicy(*w, decision, type) ? TRUE : FALSE;
}

// The context menu keeps its editing items only (cut, copy, paste, delete,
// select all, emoji, Unicode control characters, input methods); Back,
// Forward, Stop, Reload and the link, image and media items go, and a menu
// left empty is not shown.
bool kept_in_context_menu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<GObjectRef<WebKitContextMenuItem>> kept;  // empty: a separator
  bool gap = false;                           // a separator since the last kept item
  for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // Separators only set a flag: a separator before the first kept item is dropped, and a run
      // of them becomes at most one.
      gap = !kept.empty();
      continue;
    }
    if (!kept_in_context_menu(webkit_context_menu_item_get_stock_action(item))) continue;
    // A pending separator is written only before a kept item, so no trailing separator is left.
    if (gap) kept.emplace_back();
    gap = false;
    // Share keeps each item alive through remove_all below.
    kept.push_back(GObjectRef<WebKitContextMenuItem>::Share(item));
  }
  webkit_context_menu_remove_all(menu);
  for (const GObjectRef<WebKitContextMenuItem>& item : kept) {
    webkit_context_menu_append(menu, item ? item.get() : webkit_context_menu_item_new_separator());
  }
  // Returning TRUE suppresses the menu when nothing was kept.
  return kept.empty() ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // a new document starts without subscribers
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(data)->subscriptions.clear();
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->window = nullptr;
  bool any = false;
  // The loop quits only when every window is gone and Run is inside gtk_main.
  for (auto& other : w->host->windows) any = any || other->window != nullptr;
  if (!any && w->host->running) gtk_main_quit();
}

}  // namespace

void Application::Host::OpenWindow(const WindowSettings& settings) {
  auto w = std::make_unique<Window>();
  w->label = settings.label;
  w->host = this;
  auto content = GObjectRef<WebKitUserContentManager>::Adopt(webkit_user_content_manager_new());
  std::string api(internal::host_api_script());
  // The host's API script, with the global scripts when enabled, is added after the page scripts;
  // all of them go into the top frame only, at document start.
  if (context.global_scripts) api += internal::global_scripts();
  std::vector<std::string> scripts = page_scripts;
  scripts.push_back(std::move(api));
  for (const std::string& source : scripts) {
    auto script = GRef<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>::Adopt(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  std::string handler(internal::kMessageHandler);
  // The signal detail is the handler name, so only messages sent to that handler reach
  // on_script_message, which gets this Window.
  g_signal_connect(content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler.c_str(), nullptr);

  // The page is one small document: drawn without GPU compositing, which
  // on its own nearly doubled the web process's memory.
  auto view_settings = GObjectRef<WebKitSettings>::Adopt(webkit_settings_new());
  // Hardware acceleration is switched off through the view's own settings object.
  webkit_settings_set_hardware_acceleration_policy(view_settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                                         content.get(), "settings", view_settings.get(), nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_policy_decision), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  // The context-menu callback needs no window, so it gets no data.
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), settings.width, settings.height);
  const RgbaIcon& icon = context.window_icon;
  // The icon is used only when the pixel count matches exactly: a 16x16 icon needs 1024 bytes.
  if (icon.width > 0 && icon.height > 0 &&
      icon.pixels.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    // gdk_pixbuf_new_from_data wraps the pixels without copying them and, with no destroy
    // function, never frees them.
    auto pixbuf = GObjectRef<GdkPixbuf>::Adopt(gdk_pixbuf_new_from_data(
        icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(w->window), pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroyed), w.get());
  // The first address comes from start_url, the same rule that fixes the host's own origin in
  // Build.
  std::string url = start_url(context, settings);
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(w->window);
  // The Window was handed to every signal as w.get(); the unique_ptr keeps that address fixed
  // after the move into the vector.
  windows.push_back(std::move(w));
}

namespace {

// Events from any thread, delivered on the main thread in the order emitted,
// in batches (see MainQueue).
class HostEvents : public EventSink {
 public:
  explicit HostEvents(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {}

  Status Emit(std::string_view event, std::string payload_json) override {
    // PostEvent fails once the queue has been closed, and the caller then gets this error.
    if (!queue_->PostEvent(std::string(event), std::move(payload_json))) return Fail("host: the event loop has ended");
    return Ok();
  }

 private:
  std::shared_ptr<MainQueue> queue_;
};

}  // namespace

Status launch_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  // The system's default handler for the URI is launched with no launch context.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return Ok();
  std::string text = "could not open " + url + ": " + (error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return Fail(text);
}

Builder& Builder::Register(UrlOpenerFacility facility) {
  opener_ = std::move(facility);
  return *this;
}

Builder& Builder::Register(ChildProcessFacility facility) {
  processes_ = std::move(facility);
  return *this;
}

Builder& Builder::InvokeHandler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::OnListen(std::function<void(const std::string& event)> handler) {
  on_listen_ = std::move(handler);
  return *this;
}

Builder& Builder::PageScript(std::string source) {
  page_scripts_.push_back(std::move(source));
  return *this;
}

Result<std::unique_ptr<Application>> Builder::Build(AppContext context) {
  // Without a display, Build fails before any host state is created.
  if (!gtk_init_check(nullptr, nullptr)) return Fail("could not initialise GTK: no display");
  auto host = std::make_shared<Application::Host>();
  host->rights = std::make_shared<const AccessRights>(std::move(context.rights));
  host->opener = opener_;
  host->page_scripts = page_scripts_;
  host->on_listen = on_listen_;
  std::vector<std::string> declared;
  // Without a child-process facility, the declared programs are also dropped from the context, so
  // shell commands answer as not found.
  if (processes_) declared = context.external_programs;
  else context.external_programs.clear();
  // The handler holds a weak_ptr, so the queue does not keep the Host alive; events arriving after
  // the Host is gone are dropped.
  host->queue->SetBatchHandler([host = std::weak_ptr<Application::Host>(host)](const internal::EventBatch& events) {
    if (auto h = host.lock()) h->Deliver(events, nullptr);
  });
  host->app = std::make_shared<App>(std::make_shared<HostEvents>(host->queue),
                                    std::make_shared<ChildProcesses>(declared, processes_ ? processes_->program_dir
                                                                                          : std::filesystem::path()));
  // Each managed_ callback receives the App's state before any window opens.
  for (auto& manage : managed_) manage(host->app->state());

  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + context.identifier;
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context.identifier;
  auto data = GObjectRef<WebKitWebsiteDataManager>::Adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  host->web_context = GObjectRef<WebKitWebContext>::Adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(host->web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "kivo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kivo");
  // The scheme handler gets the raw Host pointer and no destroy function, while the Host owns this
  // web context.
  webkit_web_context_register_uri_scheme(
      host->web_context.get(), "kivo",
      [](WebKitURISchemeRequest* request, gpointer h) { static_cast<Application::Host*>(h)->ServeFile(request); },
      host.get(), nullptr);
  // The context is moved in only now, after its rights were moved out above and its identifier
  // named the data folders.
  host->context = std::move(context);
  std::string first = host->context.windows.empty() ? std::string(kEmbeddedOrigin) + "/"
                                                     : start_url(host->context, host->context.windows.front());
  // The own origin is the first window's start address; with a development server it is that
  // server's origin.
  host->own_origin = OriginRef::Adopt(webkit_security_origin_new_for_uri(first.c_str()));

  auto [sender, receiver] = ThreadQueue<internal::Call>::Make();
  host->calls = std::move(sender);
  internal::CallsContext calls{handler_, host->app, host->rights, opener_, processes_.has_value()};
  // The calls thread gets its own shared references to the handler's app, the rights and the
  // opener.
  internal::start_calls_thread(std::move(calls), std::move(receiver));

  // Windows open last, once everything their callbacks reach is in place.
  for (const WindowSettings& w : host->context.windows) host->OpenWindow(w);
  return std::make_unique<Application>(std::move(host));
}

Status Builder::Run(AppContext context) {
  auto app = Build(std::move(context));
  // A build failure is returned with its text unchanged.
  if (!app.ok()) return Fail(app.error());
  return app.value()->Run();
}

Application::Application(std::shared_ptr<Host> host) : host_(std::move(host)) {}

Application::~Application() {
  // Closing the queue and resetting the sender here as well covers an application that was built
  // but never run.
  host_->queue->Close();
  host_->calls.Reset();
}

const AppHandle& Application::handle() const { return host_->app; }

Status Application::Run() {
  // With no window the loop would have nothing to end it, so Run fails without entering it.
  if (host_->windows.empty()) return Fail("host: the application has no window");
  host_->running = true;
  gtk_main();
  host_->running = false;
  // Once the loop has ended, the queue is closed and the calls sender is reset.
  host_->queue->Close();
  host_->calls.Reset();
  return Ok();
}

void Application::Quit() {
  // Quit posts to the main queue, so it may be called from any thread.
  host_->queue->Post([] { gtk_main_quit(); });
}

void Application::Present() {
  for (auto& w : host_->windows) {
    // Windows already destroyed are skipped.
    if (w->window != nullptr) gtk_window_present(GTK_WINDOW(w->window));
  }
}

}  // namespace desktop::platform::webview
