#include "platform/atspi_session.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/detached_thread.h"
#include "platform/main_loop_hold.h"
#include "platform/permissions.h"

namespace platform::atspi {

namespace {

using std::chrono::milliseconds;

// Each AT-SPI request waits at most this long for the application; a caller gives up on the
// worker after a few of them.
constexpr int kMessageTimeoutMs = 250;
constexpr auto kCallerPatience = milliseconds(2000);
constexpr int kMaxNodes = 4000;
constexpr int kMaxDepth = 40;

GVariant* call_a11y_bus(const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", interface, method, args,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

// One thread owns the AT-SPI connection and its main context; callers queue jobs and wait.
class Worker {
 public:
  static Worker& get() {
    static Worker worker;
    return worker;
  }

  template <typename T>
  std::optional<T> run(std::function<std::optional<T>()> job) {
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto answer = promise->get_future();
    post([job = std::move(job), promise] { promise->set_value(job()); });
    if (answer.wait_for(kCallerPatience) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(state_->mu);
      state_->jobs.push_back(std::move(job));
    }
    state_->ready.notify_one();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
  };

  Worker() : state_(std::make_shared<State>()) {
    spawn_detached([state = state_] { loop(*state); });
  }

  static void loop(State& state) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
      // The accessibility bus connection libatspi takes here is the one GTK's own accessibility
      // already runs on the main loop, and the calls below move it onto the worker's context.
      MainLoopHold hold;
      atspi_init();
      atspi_set_main_context(context);
      atspi_set_timeout(kMessageTimeoutMs, 1000);
    }
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(state.mu);
        state.ready.wait_for(lock, milliseconds(200), [&] { return !state.jobs.empty(); });
        if (!state.jobs.empty()) {
          job = std::move(state.jobs.front());
          state.jobs.pop_front();
        }
      }
      // libatspi is not thread-safe, and the main loop runs parts of it: the connections it
      // opens to each application are handled on the default context whatever context it is
      // given, and its accessibility bus connection is GTK's own, which libatspi moves between
      // contexts from the worker as it goes. A main loop running beside the worker took the
      // replies that the worker's requests waited for (a 94-element tree of an editor walked in
      // 15-45 ms alone, in 2-4 s beside a running main loop), ran libatspi's handlers while the
      // worker used the library, and dispatched a connection while the worker moved it (an
      // abort or a crash at the first capture after start-up). The worker touches libatspi only
      // while the main loop is held.
      if (job || g_main_context_pending(context)) {
        MainLoopHold hold;
        if (job) job();
        while (g_main_context_iteration(context, FALSE)) {
        }
      }
    }
  }

  std::shared_ptr<State> state_;
};

struct AtspiElement final : Element {
  explicit AtspiElement(AtspiAccessible* accessible) : accessible(accessible) {}
  ~AtspiElement() override {
    Worker::get().post([a = accessible] { g_object_unref(a); });
  }
  AtspiAccessible* accessible;  // owned; released on the worker
};

AtspiAccessible* raw(const Element& element) { return static_cast<const AtspiElement&>(element).accessible; }

bool has_state(AtspiAccessible* node, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(node);
  if (!set) return false;
  bool found = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return found;
}

AtspiAccessible* child_at(AtspiAccessible* node, int i) { return atspi_accessible_get_child_at_index(node, i, nullptr); }

// A new reference to the first showing node below `node` that has the focus.
AtspiAccessible* find_focused(AtspiAccessible* node, int depth, int& budget) {
  if (depth > kMaxDepth || --budget < 0) return nullptr;
  if (depth > 0 && has_state(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
  if (depth > 0 && !has_state(node, ATSPI_STATE_SHOWING)) return nullptr;
  int n = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < n && budget > 0; ++i) {
    AtspiAccessible* child = child_at(node, i);
    if (!child) continue;
    AtspiAccessible* hit = find_focused(child, depth + 1, budget);
    g_object_unref(child);
    if (hit) return hit;
  }
  return nullptr;
}

// A new reference to the application of `pid` on the accessibility bus.
AtspiAccessible* application(std::int32_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  AtspiAccessible* found = nullptr;
  int n = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < n && !found; ++i) {
    AtspiAccessible* app = child_at(desktop, i);
    if (!app) continue;
    if (static_cast<std::int32_t>(atspi_accessible_get_process_id(app, nullptr)) == pid)
      found = app;
    else
      g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// The element that last held the focus in each application. Toolkits drop the focused state
// while their window is inactive (the popover has the focus at paste time), yet the element
// still holds the selection the user made; worker thread only.
std::map<std::int32_t, AtspiAccessible*>& last_focused() {
  // Per thread, so that the program's exit, which destroys statics while the worker may still
  // be walking a tree, never destroys it under the worker.
  thread_local std::map<std::int32_t, AtspiAccessible*> by_pid;
  return by_pid;
}

AtspiAccessible* focused_on_worker(std::int32_t pid) {
  auto& remembered = last_focused();
  // The element that had the focus last time mostly has it still (a user triggers again in the
  // same field): asking it costs one request, where the walk costs one or more for every node on
  // its way (30 ms in an editor's tree).
  if (auto it = remembered.find(pid); it != remembered.end() && has_state(it->second, ATSPI_STATE_FOCUSED))
    return static_cast<AtspiAccessible*>(g_object_ref(it->second));
  AtspiAccessible* app = application(pid);
  AtspiAccessible* hit = nullptr;
  if (app) {
    int budget = kMaxNodes;
    hit = find_focused(app, 0, budget);
    g_object_unref(app);
  }
  auto it = remembered.find(pid);
  if (hit) {
    if (it != remembered.end()) g_object_unref(it->second);
    remembered[pid] = static_cast<AtspiAccessible*>(g_object_ref(hit));
    return hit;
  }
  if (it != remembered.end() && app && has_state(it->second, ATSPI_STATE_SHOWING))
    return static_cast<AtspiAccessible*>(g_object_ref(it->second));
  return nullptr;
}

struct TextSelection {
  std::string text;  // the whole text of the element
  std::int64_t start = 0, end = 0;  // code points
};

std::optional<TextSelection> read_selection(AtspiAccessible* node) {
  AtspiText* text = atspi_accessible_get_text_iface(node);
  if (!text) return std::nullopt;
  TextSelection out;
  int count = atspi_text_get_character_count(text, nullptr);
  if (gchar* all = atspi_text_get_text(text, 0, count, nullptr)) {
    out.text = all;
    g_free(all);
  }
  std::optional<TextSelection> result;
  if (atspi_text_get_n_selections(text, nullptr) > 0) {
    if (AtspiRange* range = atspi_text_get_selection(text, 0, nullptr)) {
      out.start = range->start_offset;
      out.end = range->end_offset;
      g_free(range);
      result = out;
    }
  } else {
    GError* error = nullptr;
    int caret = atspi_text_get_caret_offset(text, &error);
    if (!error && caret >= 0) {
      out.start = out.end = caret;
      result = out;
    }
    g_clear_error(&error);
  }
  g_object_unref(text);
  return result;
}

// The box from the first to the last selected character: the extents of those two characters
// joined. For a selection over several lines it spans from the top of the first line to the
// bottom of the last; nothing when the toolkit reports no height (a caret, or no layout).
std::optional<PixelRect> ends_extents(AtspiText* text, int first, int last) {
  AtspiRect* a = atspi_text_get_character_extents(text, first, ATSPI_COORD_TYPE_SCREEN, nullptr);
  if (!a) return std::nullopt;
  AtspiRect* b = last == first ? nullptr : atspi_text_get_character_extents(text, last, ATSPI_COORD_TYPE_SCREEN, nullptr);
  int left = a->x, top = a->y, right = a->x + std::max(a->width, 0), bottom = a->y + a->height;
  if (b) {
    left = std::min(left, b->x);
    top = std::min(top, b->y);
    right = std::max(right, b->x + std::max(b->width, 0));
    bottom = std::max(bottom, b->y + b->height);
    g_free(b);
  }
  g_free(a);
  if (bottom - top <= 0) return std::nullopt;
  return PixelRect{left, top, right - left, bottom - top};
}

}  // namespace

TextRange to_utf16(const std::string& text, std::int64_t start, std::int64_t end) {
  TextRange range;
  std::int64_t point = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    std::int64_t units = byte >= 0xF0 ? 2 : 1;
    if (point < start) range.location += units;
    else if (point < end) range.length += units;
    ++point;
  }
  // Offsets past the text's end (a stale range) count one unit each.
  if (start > point) range.location += start - point;
  if (end > std::max(point, start)) range.length += end - std::max(point, start);
  return range;
}

std::pair<std::int64_t, std::int64_t> from_utf16(const std::string& text, TextRange range) {
  std::int64_t units = 0, point = 0;
  std::int64_t start = -1, end = -1;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool at_boundary = i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!at_boundary) continue;
    if (start < 0 && units >= range.location) start = point;
    if (end < 0 && units >= range.location + range.length) end = point;
    if (i == text.size()) break;
    units += static_cast<unsigned char>(text[i]) >= 0xF0 ? 2 : 1;
    ++point;
  }
  if (start < 0) start = point + (range.location - units);
  if (end < 0) end = start + range.length;
  return {start, end};
}

bool bus_available() {
  static const bool available = accessibility_trusted();
  return available;
}

void switch_on_toolkits() {
  static std::once_flag done;
  if (!bus_available()) return;
  std::call_once(done, [] {
    GVariant* reply = call_a11y_bus("org.freedesktop.DBus.Properties", "Set",
                                    g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)));
    if (reply) g_variant_unref(reply);
  });
}

std::unique_ptr<Element> focused_in(std::int32_t pid) {
  if (pid < 1 || !bus_available()) return nullptr;
  auto found = Worker::get().run<AtspiAccessible*>([pid]() -> std::optional<AtspiAccessible*> {
    if (auto* hit = focused_on_worker(pid)) return hit;
    return std::nullopt;
  });
  // A reference that arrives after the caller gave up is never released; that costs one
  // object for a hung application, not a crash.
  if (!found) return nullptr;
  return std::make_unique<AtspiElement>(*found);
}

std::optional<std::int32_t> pid_of(const Element& element) {
  auto* node = raw(element);
  return Worker::get().run<std::int32_t>([node]() -> std::optional<std::int32_t> {
    GError* error = nullptr;
    auto pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(node, &error));
    bool failed = error != nullptr;
    g_clear_error(&error);
    if (failed || pid < 1) return std::nullopt;
    return pid;
  });
}

std::optional<std::string> role_of(const Element& element) {
  auto* node = raw(element);
  return Worker::get().run<std::string>([node]() -> std::optional<std::string> {
    gchar* name = atspi_accessible_get_role_name(node, nullptr);
    if (!name) return std::nullopt;
    std::string out = name;
    g_free(name);
    return out;
  });
}

std::optional<TextRange> selected_range(const Element& element) {
  auto* node = raw(element);
  return Worker::get().run<TextRange>([node]() -> std::optional<TextRange> {
    auto sel = read_selection(node);
    if (!sel) return std::nullopt;
    return to_utf16(sel->text, sel->start, sel->end);
  });
}

std::optional<PixelRect> selection_bounds(const Element& element) {
  auto* node = raw(element);
  return Worker::get().run<PixelRect>([node]() -> std::optional<PixelRect> {
    AtspiText* text = atspi_accessible_get_text_iface(node);
    if (!text) return std::nullopt;
    // Only the selection's two ends are asked for: the extents of a whole long range, which
    // toolkits compute character by character, outlast the request's time limit in an editor
    // (a quarter of a second for 24,000 selected characters in mousepad), and the whole text was
    // fetched only to be thrown away.
    std::optional<PixelRect> out;
    if (atspi_text_get_n_selections(text, nullptr) > 0) {
      if (AtspiRange* range = atspi_text_get_selection(text, 0, nullptr)) {
        int start = range->start_offset, end = range->end_offset;
        g_free(range);
        if (end > start) out = ends_extents(text, start, end - 1);
      }
    }
    g_object_unref(text);
    return out;
  });
}

bool text_editable(const Element& element) {
  auto* node = raw(element);
  return Worker::get()
      .run<bool>([node]() -> std::optional<bool> {
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(node);
        if (!editable) return false;
        g_object_unref(editable);
        return has_state(node, ATSPI_STATE_EDITABLE);
      })
      .value_or(false);
}

bool editable_state(const Element& element) {
  auto* node = raw(element);
  return Worker::get()
      .run<bool>([node]() -> std::optional<bool> { return has_state(node, ATSPI_STATE_EDITABLE); })
      .value_or(false);
}

bool multi_line(const Element& element) {
  auto* node = raw(element);
  return Worker::get()
      .run<bool>([node]() -> std::optional<bool> { return has_state(node, ATSPI_STATE_MULTI_LINE); })
      .value_or(false);
}

bool replace_selection(const Element& element, const std::string& text) {
  auto* node = raw(element);
  return Worker::get()
      .run<bool>([node, text]() -> std::optional<bool> {
        auto sel = read_selection(node);
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(node);
        if (!sel || !editable) {
          if (editable) g_object_unref(editable);
          return false;
        }
        // The new text goes in after the selection first and the selection goes afterwards: a
        // request that fails or times out half way then leaves the user's text in place rather
        // than deleted. The length is in bytes: that is what toolkits pass to their own insert.
        bool ok = true;
        if (!text.empty())
          ok = atspi_editable_text_insert_text(editable, static_cast<int>(sel->end), text.c_str(),
                                               static_cast<int>(text.size()), nullptr);
        if (ok && sel->end > sel->start)
          ok = atspi_editable_text_delete_text(editable, static_cast<int>(sel->start), static_cast<int>(sel->end),
                                               nullptr);
        g_object_unref(editable);
        return ok;
      })
      .value_or(false);
}

bool select_range(const Element& element, TextRange range) {
  auto* node = raw(element);
  return Worker::get()
      .run<bool>([node, range]() -> std::optional<bool> {
        auto sel = read_selection(node);
        AtspiText* text = atspi_accessible_get_text_iface(node);
        if (!sel || !text) {
          if (text) g_object_unref(text);
          return false;
        }
        auto [start, end] = from_utf16(sel->text, range);
        bool ok;
        if (end <= start)
          ok = atspi_text_set_caret_offset(text, static_cast<int>(start), nullptr);
        else if (atspi_text_get_n_selections(text, nullptr) > 0)
          ok = atspi_text_set_selection(text, 0, static_cast<int>(start), static_cast<int>(end), nullptr);
        else
          ok = atspi_text_add_selection(text, static_cast<int>(start), static_cast<int>(end), nullptr);
        g_object_unref(text);
        return ok;
      })
      .value_or(false);
}

bool same_node(const Element& a, const Element& b) {
  auto* first = raw(a);
  auto* second = raw(b);
  if (first == second) return true;
  return Worker::get()
      .run<bool>([first, second]() -> std::optional<bool> {
        auto* x = ATSPI_OBJECT(first);
        auto* y = ATSPI_OBJECT(second);
        if (!x->app || !y->app || !x->app->bus_name || !y->app->bus_name || !x->path || !y->path) return false;
        return g_strcmp0(x->app->bus_name, y->app->bus_name) == 0 && g_strcmp0(x->path, y->path) == 0;
      })
      .value_or(false);
}

std::optional<AppProbe> probe_app(std::int32_t pid) {
  if (pid < 1 || !bus_available()) return std::nullopt;
  return Worker::get().run<AppProbe>([pid]() -> std::optional<AppProbe> {
    AtspiAccessible* app = application(pid);
    if (!app) return std::nullopt;
    AppProbe probe;
    if (gchar* role = atspi_accessible_get_role_name(app, nullptr)) {
      probe.role = role;
      g_free(role);
    }
    int n = atspi_accessible_get_child_count(app, nullptr);
    for (int i = 0; i < n && !probe.focused_window; ++i) {
      if (AtspiAccessible* window = child_at(app, i)) {
        probe.focused_window = has_state(window, ATSPI_STATE_ACTIVE);
        g_object_unref(window);
      }
    }
    int budget = kMaxNodes;
    if (AtspiAccessible* hit = find_focused(app, 0, budget)) {
      probe.focused_element = true;
      g_object_unref(hit);
    }
    g_object_unref(app);
    return probe;
  });
}

}  // namespace platform::atspi
