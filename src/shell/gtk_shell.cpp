/*
 * Runs the program's GTK windows, each with one WebKit view showing pages over the program's own
 * URI scheme. A page's call enters at on_script_message, goes through deliver to window_command or
 * to the invoke handler, and is answered through a PendingReply. Events go the other way as
 * scripts, held in the window's record until the page reports its listeners. The records in
 * windows_ belong to the main thread, so methods that touch them go there through call_on_main or
 * run_on_main. listening_ has a mutex because wait_until_listening may read it from another
 * thread.
 */
#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <utility>

#include <unistd.h>

#include "common/paths.h"
#include "common/result.h"
#include "shell/autostart.h"
#include "platform/main_thread.h"
#include "shell/page_bridge.h"
#include "shell/page_policy.h"
#include "shell/present.h"
#include "shell/resize_border.h"
#include "shell/window_ground.h"

namespace shell {

using platform::call_on_main;
using platform::post_to_main;
using platform::run_on_main;

// One window's record, owned by windows_. Signal handlers carry its raw address, so it must not
// move, and forget has to disconnect the view's and the content manager's handlers before it frees
// the record.
struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  // Not owned: create_window gives up its own reference and the view keeps the manager alive.
  WebKitUserContentManager* content = nullptr;
  bool resizable = true;
  bool transparent = false;  // the page wants to be see-through: see window_ground.h
  WindowGround ground;
  bool resize_by_border = false;  // undecorated and resizable: the border inside resizes it
  // Starting at -1 makes the first configure event count as a change of size.
  int last_width = -1, last_height = -1;  // logical, for resize events
  // The last press of a mouse button in the page: a window drag starts from it.
  bool pressed = false;
  guint press_button = 0;
  // Position on the root window, which is what gtk_window_begin_move_drag takes.
  int press_x = 0, press_y = 0;
  guint32 press_time = 0;
  // Until the page has run its scripts (its bridge says so), its events wait here in order: an
  // event evaluated earlier finds no listener and is lost.
  bool page_ready = false;
  std::vector<std::string> held;
  bool dropping = false;  // held is full: said once in the log
};

namespace {

// Events held for one page that has not run its scripts yet; the page hears the first ones.
constexpr std::size_t kHeldEventLimit = 256;

// Invalid UTF-8 in a string is replaced; the default error handler would throw out of dump
// instead.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Adds the leading slash when it is missing: "a.html" and "/a.html" give the same address, and an
// empty page gives "/".
std::string uri_for(const std::string& page) {
  std::string path = page.empty() || page.front() != '/' ? "/" + page : page;
  return std::string(kPageScheme) + "://localhost" + path;
}

// The "://" is part of the comparison, so a longer scheme name that starts with the same letters
// does not match. A null address is not a page.
bool is_page_uri(const char* uri) {
  const std::string prefix = std::string(kPageScheme) + "://";
  return uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
}

// GDK reports logical pixels and the result is in physical ones: at scale 2 a frame 1920 wide that
// starts at x 1920 becomes 3840 wide, starting at 3840.
Monitor describe(GdkMonitor* monitor) {
  GdkRectangle frame, work;
  gdk_monitor_get_geometry(monitor, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  const double scale = gdk_monitor_get_scale_factor(monitor);
  auto physical = [scale](const GdkRectangle& r) { return Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale}; };
  return {physical(frame), physical(work), scale};
}

Json monitor_json(GdkMonitor* monitor) {
  // No monitor becomes a JSON null, so the page gets an answer rather than an error.
  if (!monitor) return nullptr;
  const Monitor m = describe(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"position", {{"x", m.frame.x}, {"y", m.frame.y}}},
          {"size", {{"width", m.frame.width}, {"height", m.frame.height}}},
          {"workArea",
           {{"position", {{"x", m.work_area.x}, {"y", m.work_area.y}}},
            {"size", {{"width", m.work_area.width}, {"height", m.work_area.height}}}}},
          {"scaleFactor", m.scale}};
}

// Takes physical pixels, to match describe. Returns null for a point outside the monitors' frames,
// such as a gap between screens of different heights.
GdkMonitor* monitor_containing(double x, double y) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const Rect f = describe(monitor).frame;
    // Left and top edges belong to the frame, right and bottom do not: with two 1920-wide screens
    // side by side, x 1920 is on the second one alone.
    if (x >= f.x && y >= f.y && x < f.x + f.width && y < f.y + f.height) return monitor;
  }
  return nullptr;
}

// One page call's answer channel. The page's promise must settle exactly once, on the main
// thread: the first answer wins, and a call dropped unanswered is rejected rather than left hanging.
struct PendingReply {
  // The constructor takes a reference to the reply and one to the context, and settle gives both
  // back. Settling twice would release them twice; not settling would leak them.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;
  // Atomic, so that two answers racing on different threads cannot both get through.
  std::atomic<bool> answered{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::string cmd)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), command(std::move(cmd)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Static, with everything passed in: by the time the main thread runs it, the PendingReply may
  // be gone.
  static void settle(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  void answer(bool ok, const Json& value) {
    // exchange returns the old value: the first caller gets false and goes on, a later one gets
    // true and leaves.
    if (answered.exchange(true)) return;
    std::string envelope = json_text({{"ok", ok}, {"value", value}});
    run_on_main([r = reply, c = context, envelope] { settle(r, c, envelope); });
  }

  ~PendingReply() {
    // The destructor runs once the last copy of the Reply is gone, so no answer can still be under
    // way when the flag is read.
    if (answered) return;
    std::string envelope = json_text({{"ok", false}, {"value", "Command " + command + " gave no answer"}});
    run_on_main([r = reply, c = context, envelope] { settle(r, c, envelope); });
  }
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& command) {
  // Copies of the Reply share this one object, so a handler may store or pass on the Reply; the
  // call counts as dropped when the last copy goes.
  auto pending = std::make_shared<PendingReply>(reply, context, command);
  return Reply([pending](bool ok, const Json& value) { pending->answer(ok, value); });
}

Result<double> number(const nlohmann::json& args, const char* key) {
  // find gives end() for a value that is not an object, so a list passed as args leads to the same
  // error as a missing key.
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fail(std::string("missing number ") + key);
  return it->get<double>();
}

// Two numbers of a window command's arguments, such as a size or a point.
Result<std::pair<double, double>> number_pair(const nlohmann::json& args, const char* first, const char* second) {
  // The first number is checked first, so with both missing the error names that one.
  auto a = number(args, first);
  if (!a) return fail(std::move(a).error());
  auto b = number(args, second);
  if (!b) return fail(std::move(b).error());
  return std::pair(*a, *b);
}

int scale_of(GtkWidget* widget) { return gtk_widget_get_scale_factor(widget); }

// --- signal handlers ---------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  gchar* text = jsc_value_to_string(message);
  const std::string body = text ? text : "";
  // The text belongs to the caller of jsc_value_to_string and is freed once copied.
  g_free(text);
  // Exceptions are off: text that is not JSON gives a discarded value, which is no object, so the
  // command stays empty and is rejected below.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  std::string command = parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string() ? parsed["cmd"].get<std::string>() : "";
  // Made before the checks, so that a refused message is answered as well and its promise settles.
  Reply reply = make_reply(raw_reply, jsc_value_get_context(message), command);
  // Only our own pages may use the bridge.
  if (!is_page_uri(webkit_web_view_get_uri(window->view))) {
    reply.reject("commands are only taken from the program's own pages");
    // TRUE tells WebKit that the reply is taken care of, also when the answer comes later; the
    // reference held by PendingReply keeps it valid until then.
    return TRUE;
  }
  if (command.empty()) {
    reply.reject("invalid command message");
    return TRUE;
  }
  // Missing and null args both become an empty object; other values are passed on as they are.
  nlohmann::json args = parsed.contains("args") && !parsed["args"].is_null() ? parsed["args"] : nlohmann::json::object();
  window->shell->deliver(*window, Invocation{window->label, command, std::move(args)}, reply);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  // Frees the record, so the pointer must not be used after this call.
  window->shell->forget(window);
}

gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button.button == GDK_BUTTON_PRIMARY && window->resize_by_border) {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(window->view), &area);
    if (auto edge = resize_edge(event->button.x, event->button.y, area.width, area.height)) {
      // The window manager grabs the keyboard for the resize, which takes the focus from the
      // window; the page hears of the drag first so that it does not take that for the user
      // leaving. Emitted on the main thread, the script reaches the page ahead of the focus change.
      window->shell->emit_to(window->label, kResizeStartedEvent, Json::object());
      gtk_window_begin_resize_drag(GTK_WINDOW(window->widget), *edge, static_cast<gint>(event->button.button),
                                   static_cast<gint>(event->button.x_root), static_cast<gint>(event->button.y_root),
                                   event->button.time);
      return TRUE;  // the page never sees a press that resizes
    }
  }
  // Kept because start_dragging comes later as a command from the page, when the event is gone,
  // and the drag needs its button, position and time.
  if (event->type == GDK_BUTTON_PRESS) {
    window->pressed = true;
    window->press_button = event->button.button;
    window->press_x = static_cast<int>(event->button.x_root);
    window->press_y = static_cast<int>(event->button.y_root);
    window->press_time = event->button.time;
  } else if (event->type == GDK_BUTTON_RELEASE) {
    window->pressed = false;
  }
  // FALSE passes the event on to the page.
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  // configure-event also comes when a window merely moves; comparing the sizes keeps those from
  // being reported as a resize.
  if (event->width != window->last_width || event->height != window->last_height) {
    window->last_width = event->width;
    window->last_height = event->height;
    const int scale = scale_of(widget);
    // The page is told physical pixels, as in the inner_size answer: 400 by 300 at scale 2 is sent
    // as 800 by 600.
    window->shell->emit_to(window->label, kResizedEvent, {{"width", event->width * scale}, {"height", event->height * scale}});
  }
  return FALSE;
}

// The pages stay on the page scheme: links elsewhere, new windows and navigation away are refused
// (external pages go through the system opener), so only our pages ever reach the bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // about:blank is let through. A null address is not a page and reads as empty text here, so it
    // is refused.
    if (!is_page_uri(uri) && std::string_view(uri ? uri : "") != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Other decisions, such as those about responses, are left to WebKit's default.
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  // A new load, a reload included, discards the old page's listeners, so events must be held again
  // until the new page reports its own.
  if (event == WEBKIT_LOAD_STARTED) window->shell->page_gone(*window);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  window->shell->page_ended(*window, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                     : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "ended by the program"
                                                                                      : "crashed");
}

void on_composited_changed(GdkScreen*, gpointer data) { static_cast<GtkShell*>(data)->repaint_grounds(); }

// An empty input region lets the pointer through to whatever lies below. It is set on the GDK
// window, which exists only from realize on, and the signal repeats for a GDK window made anew.
void on_realize_click_through(GtkWidget* widget, gpointer) {
  cairo_region_t* empty = cairo_region_create();
  gdk_window_input_shape_combine_region(gtk_widget_get_window(widget), empty, 0, 0);
  cairo_region_destroy(empty);
}

}  // namespace

// --- construction ------------------------------------------------------------------------

GtkShell::GtkShell(ShellConfig config) : config_(std::move(config)) {
  // Web storage and caches live in the program's data folder (pages keep local storage across
  // starts); without one they stay in memory.
  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = app_data_dir()) {
    data = webkit_website_data_manager_new("base-data-directory", (*dir / "webkit").c_str(), "base-cache-directory",
                                           (*dir / "webkit-cache").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // `this` goes along as user data, which the static serve turns back into the shell.
  webkit_web_context_register_uri_scheme(context_, kPageScheme, &GtkShell::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  // A compositing manager may start or end while the program runs.
  if (GdkScreen* screen = gdk_screen_get_default())
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
}

// The screen outlives the shell, so its handler goes first. Destroying a window runs on_destroy
// and forget, which takes the record out of windows_; that is what ends the loop.
GtkShell::~GtkShell() {
  if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handlers_disconnect_by_data(screen, this);
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->widget);
  // The tray's callbacks point to this shell, so it must not outlive it.
  tray_.reset();
  if (context_) g_object_unref(context_);
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
  // Capturing by reference works because call_on_main waits for the lambda to finish.
  call_on_main([&] { invoke_handler_ = std::move(handler); });
}

void GtkShell::set_logger(const Logger& logger) {
  call_on_main([&] { logger_ = logger; });
}

void GtkShell::log(const std::string& line) { logger_.log_line(line); }

void GtkShell::run() { gtk_main(); }

void GtkShell::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

void GtkShell::quit() {
  // Ends the loop started by run, and so has to happen on that loop's thread.
  post_to_main([] { gtk_main_quit(); });
}

// --- pages ---------------------------------------------------------------------------------

void GtkShell::serve(WebKitURISchemeRequest* request, void* self) { static_cast<GtkShell*>(self)->serve_request(request); }

void GtkShell::serve_request(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  auto path = asset_path_for(raw ? raw : "");
  GInputStream* stream = nullptr;
  gint64 size = 0;
  const char* mime = nullptr;
  // Files in the test folder win over the compiled-in ones; a file not found there falls through
  // to the assets.
  if (path && config_.test_pages) {
    gchar* bytes = nullptr;
    gsize length = 0;
    // The leading slash is cut off because joining a folder with an absolute path drops the
    // folder: "pages" / "/a.html" would be just "/a.html".
    if (g_file_get_contents((*config_.test_pages / path->substr(1)).c_str(), &bytes, &length, nullptr)) {
      // The stream takes over the buffer and frees it with g_free.
      stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
      size = static_cast<gint64>(length);
      mime = mime_for(*path);
    }
  }
  if (!stream && path) {
    if (auto it = config_.assets.find(*path); it != config_.assets.end()) {
      // The asset's bytes are part of the program, so the stream gets no function to free them.
      stream = g_memory_input_stream_new_from_data(it->second->data, static_cast<gssize>(it->second->size), nullptr);
      size = static_cast<gint64>(it->second->size);
      mime = mime_for(*path);
    }
  }
  // Reached when asset_path_for gives no path and when neither source has the file.
  if (!stream) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", raw ? raw : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", config_.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request has its own references by now; these two drop ours.
  g_object_unref(response);
  g_object_unref(stream);
}


// --- commands from the pages --------------------------------------------------------------

void GtkShell::deliver(Window& window, const Invocation& call, const Reply& reply) {
  // rfind from position 0 tests for a prefix only. Commands with it are handled here and do not
  // reach the invoke handler, even when the name after the prefix is unknown.
  if (call.command.rfind(kWindowCommandPrefix, 0) == 0) {
    window_command(window, call, reply);
    return;
  }
  if (config_.test_pages) {
    // Tests and the start-up benchmark see every answer on standard error.
    Reply traced([reply, command = call.command](bool ok, const Json& value) {
      std::fprintf(stderr, "e2e: answered %s\n", command.c_str());
      // The wrapper must pass the outcome on as well as print it. reject takes text, so an error
      // value that is not a string is sent as its JSON.
      ok ? reply.resolve(value) : reply.reject(value.is_string() ? value.get<std::string>() : json_text(value));
    });
    if (call.command == "e2e_echo") {
      // The end-to-end tests' round trip: the arguments come back as the answer and as an event.
      std::fprintf(stderr, "e2e: %s %s\n", call.command.c_str(), json_text(call.args).c_str());
      // The event is emitted before the answer, so one call tests both ways to the page.
      emit_to(window.label, "tolvane-e2e", call.args);
      traced.resolve(call.args);
      return;
    }
    dispatch(call, traced);
    return;
  }
  dispatch(call, reply);
}

void GtkShell::dispatch(const Invocation& call, const Reply& reply) {
  // A handler that returns true has taken over the reply; false, or no handler at all, means that
  // the command is unknown.
  if (invoke_handler_ && invoke_handler_(call, reply)) return;
  reply.reject("Command " + call.command + " not found");
}

// Carries out a page's command on its own window, whose record the caller supplies, so a page
// cannot name another window. Units differ: inner_size, outer_position, set_position and the
// monitor commands use physical pixels, set_size logical ones.
void GtkShell::window_command(Window& window, const Invocation& call, const Reply& reply) {
  const std::string op = call.command.substr(std::string_view(kWindowCommandPrefix).size());
  GtkWindow* gtk_window = GTK_WINDOW(window.widget);
  const int scale = scale_of(window.widget);
  auto reject_args = [&](const std::string& why) {
    reply.reject("invalid args for command `" + call.command + "`: " + why);
  };
  if (op == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    // GTK's logical size becomes physical: 600 by 400 at scale 2 is answered as 1200 by 800.
    reply.resolve({{"width", width * scale}, {"height", height * scale}});
  } else if (op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gtk_window, &x, &y);
    reply.resolve({{"x", x * scale}, {"y", y * scale}});
  } else if (op == "scale_factor") {
    reply.resolve(scale);
  } else if (op == "set_size") {
    auto size = number_pair(call.args, "width", "height");
    if (!size) return reject_args(size.error());
    // Logical pixels, so there is no division by the scale here, unlike in set_position.
    const int width = static_cast<int>(std::lround(size->first));
    const int height = static_cast<int>(std::lround(size->second));
    // Checked after rounding: 0.4 becomes 0 and is refused, 0.5 becomes 1 and passes.
    if (width < 1 || height < 1) return reject_args("size must be positive");
    // GTK sizes a window that is not resizable from what its content requests, so the resize below
    // would have no effect by itself.
    if (!window.resizable) gtk_widget_set_size_request(GTK_WIDGET(window.view), width, height);
    gtk_window_resize(gtk_window, width, height);
    reply.resolve(nullptr);
  } else if (op == "set_position") {
    auto point = number_pair(call.args, "x", "y");
    if (!point) return reject_args(point.error());
    // Physical pixels become GTK's logical ones: x 301 at scale 2 is 150.5, which lround takes to
    // 151.
    gtk_window_move(gtk_window, static_cast<int>(std::lround(point->first / scale)),
                    static_cast<int>(std::lround(point->second / scale)));
    reply.resolve(nullptr);
  } else if (op == "set_background") {
    // The page's background colour, for a see-through window on a screen that cannot show one;
    // the answer says whether the window is drawn opaque, so that the page fills it.
    auto it = call.args.find("color");
    // Both a missing value and text that opaque_color cannot read end in the same rejection.
    auto color = it != call.args.end() && it->is_string() ? opaque_color(it->get<std::string>()) : std::nullopt;
    if (!color) return reject_args("color must be a CSS colour");
    // Every open names it again; only a change repaints.
    if (!gdk_rgba_equal(&window.ground.opaque, &*color)) {
      window.ground.opaque = *color;
      if (window.transparent) paint_ground(window.widget, window.view, window.ground);
    }
    reply.resolve(window.transparent && !shows_transparency(gtk_widget_get_screen(window.widget)));
  } else if (call.command == kListeningCommand) {
    auto events = call.args.find("events");
    if (events == call.args.end() || !events->is_array()) return reject_args("events must be a list");
    page_listens(window, *events);
    reply.resolve(nullptr);
  } else if (op == "close") {
    reply.resolve(nullptr);
    close_window(window.label);  // after the answer: the page goes with the window
  } else if (op == "start_dragging") {
    // Without a press there is no button, position or time for the window manager to start the
    // drag from.
    if (!window.pressed) return reject_args("no mouse button is pressed");
    gtk_window_begin_move_drag(gtk_window, static_cast<gint>(window.press_button), window.press_x, window.press_y, window.press_time);
    // The window manager takes the pointer for the drag, so the release may not reach the view.
    // Clearing the flag here makes the next drag wait for a new press.
    window.pressed = false;
    reply.resolve(nullptr);
  } else if (op == "current_monitor") {
    GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
    GdkDisplay* display = gdk_display_get_default();
    // A window that is not realized has no GDK window yet; its monitor is then looked up by
    // position.
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
    if (!monitor) {
      int x = 0, y = 0;
      gtk_window_get_position(gtk_window, &x, &y);
      // GDK picks a nearby monitor for a point outside them all, whereas monitor_from_point
      // answers null there.
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    reply.resolve(monitor_json(monitor));
  } else if (op == "monitor_from_point") {
    auto point = number_pair(call.args, "x", "y");
    if (!point) return reject_args(point.error());
    reply.resolve(monitor_json(monitor_containing(point->first, point->second)));
  } else {
    reply.reject("Command " + call.command + " not found");
  }
}

// --- windows -------------------------------------------------------------------------------

GtkShell::Window* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  // The pointer is good until forget erases the record, so callers use it at once and look it up
  // again in later lambdas.
  return it == windows_.end() ? nullptr : it->second.get();
}

void GtkShell::forget(Window* window) {
  // The view and its content manager may outlive the window for a while (pending scripts hold
  // them): nothing of theirs may reach the record once it is gone.
  g_signal_handlers_disconnect_by_data(window->content, window);
  g_signal_handlers_disconnect_by_data(window->view, window);
  auto it = windows_.find(window->label);
  // The entry is removed only if the label still stands for this very record.
  if (it != windows_.end() && it->second.get() == window) {
    {
      // The inner block lets go of the lock before the record is freed.
      std::lock_guard lock(listening_mu_);
      listening_.erase(window->label);
    }
    // Frees the record; `window` points to nothing from here on.
    windows_.erase(it);
  }
}

// Puts the window back to the state before its page reported, so evaluate_in holds events again.
// Waiting threads are not woken, since fewer listeners cannot fulfil a wait.
void GtkShell::page_gone(Window& window) {
  window.page_ready = false;
  std::lock_guard lock(listening_mu_);
  listening_.erase(window.label);
}

void GtkShell::page_ended(Window& window, const std::string& why) {
  log("shell: the page of window " + window.label + " ended (" + why + "): the window shows nothing until it loads again");
  page_gone(window);
}

void GtkShell::page_listens(Window& window, const nlohmann::json& events) {
  {
    std::lock_guard lock(listening_mu_);
    auto& listened = listening_[window.label];
    // Names are added to those already reported; entries that are not strings are skipped.
    for (const auto& event : events)
      if (event.is_string()) listened.insert(event.get<std::string>());
  }
  // The first report since the load began releases the held events in their order. Later reports
  // only add names.
  if (!window.page_ready) {
    window.page_ready = true;
    window.dropping = false;
    // Evaluated before anything emitted from now on, which reaches the main thread after this.
    for (const auto& script : std::exchange(window.held, {}))
      webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Notified after the lock is released, so a woken thread can take it at once.
  listening_changed_.notify_all();
}

bool GtkShell::create_window(const WindowOptions& o) {
  return call_on_main([&]() -> bool {
    // An empty label or one in use gives false before any widget is made.
    if (o.label.empty() || find(o.label)) return false;
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->label = o.label;
    window->resizable = o.resizable;
    window->resize_by_border = o.resizable && !o.decorations;
    window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window->widget);
    gtk_window_set_title(w, o.title.c_str());
    gtk_window_set_decorated(w, o.decorations);
    gtk_window_set_resizable(w, o.resizable);
    gtk_window_set_keep_above(w, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, o.skip_taskbar);
    gtk_window_set_accept_focus(w, o.focusable);
    // A window that may not take the focus must not ask for it when it is mapped either.
    gtk_window_set_focus_on_map(w, o.focus && o.focusable);
    gtk_window_set_default_size(w, o.width, o.height);
    // Both coordinates are needed; with just one given the window is centred.
    if (o.x && o.y) {
      gtk_window_move(w, *o.x, *o.y);
    } else {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
    window->transparent = o.transparent;
    if (o.ignore_pointer) g_signal_connect(window->widget, "realize", G_CALLBACK(on_realize_click_through), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add_script = [content](const std::string& source) {
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    // WebKit injects scripts in the order they were added, so init_script can count on the bridge
    // being there.
    add_script(page_bridge_script(o.label));
    if (!o.init_script.empty()) add_script(o.init_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
    // The signal's detail limits the handler to messages sent to kBridgeHandler.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(on_script_message), window.get());

    // Both properties can only be set at construction, hence g_object_new.
    window->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    window->content = content;
    g_object_unref(content);  // the view holds it
    if (window->transparent) paint_ground(window->widget, window->view, window->ground);
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (config_.test_pages) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // As in set_size: a fixed window takes its size from the view's request, not from the default
    // size.
    if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(window->view), o.width, o.height);

    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(window->view, "event", G_CALLBACK(on_view_event), window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window.get());
    g_signal_connect(window->widget, "configure-event", G_CALLBACK(on_configure), window.get());
    g_signal_connect(window->widget, "destroy", G_CALLBACK(on_destroy), window.get());
    gtk_container_add(GTK_CONTAINER(window->widget), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));

    // Moving the unique_ptr into the map leaves the record where it is, so this pointer and those
    // given to the signal handlers stay valid.
    Window* raw = window.get();
    windows_.emplace(o.label, std::move(window));
    // Loaded once the label can be found, so events emitted for it from now on are held for the
    // page instead of dropped.
    webkit_web_view_load_uri(raw->view, uri_for(o.page).c_str());
    // A window created hidden still loads its page and can report its listeners before it is first
    // shown.
    if (o.visible) {
      gtk_widget_show(raw->widget);
      if (o.focus && o.focusable) gtk_window_present(GTK_WINDOW(raw->widget));
    }
    return true;
  });
}

bool GtkShell::has_window(const std::string& label) {
  return call_on_main([&] { return find(label) != nullptr; });
}

void GtkShell::show_window(const std::string& label, bool focus) {
  call_on_main([this, &label, focus] {
    if (Window* window = find(label)) {
      gtk_widget_show(window->widget);
      // Shown from a key press in another program, not from one of ours.
      if (focus) present_window(GTK_WINDOW(window->widget));
    }
  });
}

void GtkShell::hide_window(const std::string& label) {
  // The label is copied, so the lambda does not depend on the caller's string.
  run_on_main([this, label] {
    if (Window* window = find(label)) gtk_widget_hide(window->widget);
  });
}

void GtkShell::close_window(const std::string& label) {
  run_on_main([this, label] {
    if (Window* window = find(label)) gtk_widget_destroy(window->widget);  // "destroy" forgets it
  });
}

std::optional<bool> GtkShell::is_window_focused(const std::string& label) {
  return call_on_main([&]() -> std::optional<bool> {
    Window* window = find(label);
    // No value means that there is no such window, which callers can tell from a window without
    // the focus.
    if (!window) return std::nullopt;
    // Both are asked, so a hidden window does not count as focused even if GTK still calls it
    // active.
    return gtk_widget_get_visible(window->widget) && gtk_window_is_active(GTK_WINDOW(window->widget));
  });
}

std::optional<Rect> GtkShell::window_outer_frame(const std::string& label) {
  return call_on_main([&]() -> std::optional<Rect> {
    Window* window = find(label);
    GdkWindow* gdk = window ? gtk_widget_get_window(window->widget) : nullptr;
    // Also empty for a window that has not been realized, since it has no frame yet.
    if (!gdk) return std::nullopt;
    GdkRectangle frame;
    // The extents include the window manager's decorations, unlike inner_size.
    gdk_window_get_frame_extents(gdk, &frame);
    const double scale = gdk_window_get_scale_factor(gdk);
    return Rect{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
  });
}

void GtkShell::repaint_grounds() {
  // Read once, for the log lines; opaque windows are skipped below.
  const bool composited = shows_transparency(gdk_screen_get_default());
  for (auto& [label, window] : windows_)
    if (window->transparent && paint_ground(window->widget, window->view, window->ground))
      log(std::string("shell: the screen is ") + (composited ? "composited" : "no longer composited") + ": window " +
          label + " made anew " + (composited ? "see-through" : "opaque"));
}

bool GtkShell::can_show_transparency() {
  return call_on_main([] { return shows_transparency(gdk_screen_get_default()); });
}

// --- events --------------------------------------------------------------------------------

void GtkShell::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  // The script is built on the calling thread, so the payload need not outlive the call. If the
  // label is unknown when the lambda runs, the event is dropped.
  run_on_main([this, label, script = event_script(event, json_text(payload))] {
    if (Window* window = find(label)) evaluate_in(*window, script);
  });
}

void GtkShell::emit_all(const std::string& event, const Json& payload) {
  // The text is built once and shared; each window then evaluates or holds it by its own state.
  run_on_main([this, script = event_script(event, json_text(payload))] {
    for (auto& [label, window] : windows_) evaluate_in(*window, script);
  });
}

// Main thread only, like the record it works on. It runs the script now or holds it for
// page_listens to run later.
void GtkShell::evaluate_in(Window& window, const std::string& script) {
  if (window.page_ready) {
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  // A page that never runs its scripts (its web process stopped) must not gather events without end.
  if (window.held.size() < kHeldEventLimit) {
    window.held.push_back(script);
  } else if (!std::exchange(window.dropping, true)) {
    // Reached for the first event over the limit: 256 are held, the 257th is logged and dropped,
    // and later ones are dropped silently until page_listens clears the flag.
    log("shell: the page of window " + window.label + " has not run its scripts: later events for it are dropped");
  }
}

// Returns whether the page listens for the event within the bound. False covers a timeout as well
// as an unknown label.
bool GtkShell::wait_until_listening(const std::string& label, const std::string& event, std::chrono::milliseconds bound) {
  std::unique_lock lock(listening_mu_);
  auto listens = [&] {
    // find, not the index operator, so that asking does not add an entry for the label.
    auto it = listening_.find(label);
    return it != listening_.end() && it->second.count(event) > 0;
  };
  // page_listens runs on the main thread, so waiting here would block the very report being waited
  // for; the present state is the answer.
  if (platform::on_main_thread()) return listens();
  // The condition is checked before waiting and after each wake-up, so a report that came earlier
  // is not missed.
  return listening_changed_.wait_for(lock, bound, listens);
}

// --- monitors ------------------------------------------------------------------------------

std::vector<Monitor> GtkShell::monitors() {
  return call_on_main([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary) out.push_back(describe(primary));  // the primary first
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      // Skips the primary already added. Without a primary the pointer is null, so the monitors
      // are listed in GDK's order.
      if (monitor != primary) out.push_back(describe(monitor));
    }
    return out;
  });
}

std::optional<Monitor> GtkShell::monitor_at(double x, double y) {
  return call_on_main([x, y]() -> std::optional<Monitor> {
    if (GdkMonitor* monitor = monitor_containing(x, y)) return describe(monitor);
    return std::nullopt;
  });
}

// --- tray and start at login ------------------------------------------------------------------

void GtkShell::set_tray_menu(const std::vector<MenuItem>& items, std::function<void(const std::string& id)> on_item) {
  run_on_main([this, items, on_item = std::move(on_item)]() mutable {
    // The tray is made with the first menu; later calls only replace the items and the callback.
    if (!tray_) {
      std::span<const unsigned char> icon;
      // If the asset is missing, the span stays empty and the tray is still made.
      if (auto it = config_.assets.find("/icons/tray.png"); it != config_.assets.end()) icon = {it->second->data, it->second->size};
      auto icon_dir = app_data_dir().value_or(std::filesystem::temp_directory_path()) / "icons";
      tray_ = std::make_unique<Tray>(icon, icon_dir, [this](const std::string& line) { log(line); }, [this] { quit(); });
    }
    tray_->set_menu(items, std::move(on_item));
  });
}

void GtkShell::set_tray_item_label(const std::string& id, const std::string& label) {
  run_on_main([this, id, label] {
    // Before the first set_tray_menu there is no tray, and the label is not kept for later.
    if (tray_) tray_->set_item_label(id, label);
  });
}

void GtkShell::set_tray_tooltip(const std::string& text) {
  run_on_main([this, text] {
    if (tray_) tray_->set_tooltip(text);
  });
}

Result<> GtkShell::set_autostart(bool enabled) {
  auto dir = autostart_dir();
  if (!dir) return fail("no home folder for the autostart entry");
  std::error_code ec;
  // The link names the running executable whatever folder or command line it was started from.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the program: " + ec.message());
  return write_autostart(*dir, enabled, executable);
}

}  // namespace shell
