#include "platform/gtk_clipboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "common/detached_thread.h"
#include "platform/clipboard_access.h"
#include "platform/clipboard_counts.h"
#include "platform/main_thread.h"

namespace platform {

namespace {

using std::chrono::milliseconds;

constexpr auto kOwnerPatience = milliseconds(1000);  // a clipboard owner's answer
constexpr auto kOwnWritePatience = milliseconds(250);  // our own write to be counted

// Shared with the owner watch and with every thread that waits: a thread still waiting when the
// program ends keeps it alive.
const std::shared_ptr<ClipboardCounts>& counts() {
  static const auto shared = std::make_shared<ClipboardCounts>();
  return shared;
}

void watch_owner_changes(ClipboardCounts& changes) {
  Display* d = XOpenDisplay(nullptr);
  int event_base = 0, error_base = 0;
  if (!d || !XFixesQueryExtension(d, &event_base, &error_base)) {
    if (d) XCloseDisplay(d);
    return;
  }
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), XInternAtom(d, "CLIPBOARD", False),
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(d);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == event_base + XFixesSelectionNotify) changes.owner_changed();
  }
}

using platform::on_main_thread;

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The content this process owns on the clipboard; GTK holds it until the clipboard changes hands
// (or is set again) and then calls clear_held.
struct Held {
  ClipboardContent content;
  std::function<void()> on_lost;
};
const Held* current_held = nullptr;  // main thread only

// Main thread only. GTK answers this process's own read of content it owns by calling serve_held
// directly; such a read is no other application taking the content.
bool reading_ourselves = false;
struct OwnRead {
  OwnRead() { reading_ourselves = true; }
  ~OwnRead() { reading_ourselves = false; }
  OwnRead(const OwnRead&) = delete;
  OwnRead& operator=(const OwnRead&) = delete;
};

GdkPixbuf* to_pixbuf(const RawImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// GTK calls this only for the content itself: it answers the list of formats (TARGETS), which a
// pasting application asks for first, on its own. A format the content cannot be given in sets
// nothing and is not counted.
void serve_held(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
  const auto& content = static_cast<const Held*>(data)->content;
  bool served = false;
  if (content.text) {
    served = gtk_selection_data_set_text(selection, content.text->c_str(), static_cast<gint>(content.text->size()));
  } else if (content.image) {
    GdkPixbuf* pixbuf = to_pixbuf(*content.image);
    served = gtk_selection_data_set_pixbuf(selection, pixbuf);
    g_object_unref(pixbuf);
  }
  if (served && !reading_ourselves) counts()->content_taken();
}

void clear_held(GtkClipboard*, gpointer data) {
  std::unique_ptr<Held> held(static_cast<Held*>(data));
  if (current_held == held.get()) current_held = nullptr;
  if (held->on_lost) held->on_lost();
}

// Runs `start` on the main thread; it must call the `done` it gets exactly once, possibly
// later from a clipboard callback. Waits for `done` up to the owner's patience.
template <typename T>
std::optional<T> on_main(std::function<void(std::function<void(T)> done)> start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  platform::post_to_main([start = std::move(start), promise] {
    start([promise](T value) { promise->set_value(std::move(value)); });
  });
  if (answer.wait_for(kOwnerPatience) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

template <typename T>
using Done = std::function<void(T)>;

// Hands a GTK callback's answer to `done`, owned by the callback.
template <typename T>
gpointer box(Done<T> done) {
  return std::make_unique<Done<T>>(std::move(done)).release();
}
template <typename T>
void unbox(gpointer data, T value) {
  std::unique_ptr<Done<T>> done(static_cast<Done<T>*>(data));
  (*done)(std::move(value));
}

std::optional<RawImage> to_raw(GdkPixbuf* pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return std::nullopt;
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (!rgba) return std::nullopt;
  RawImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::size_t row = std::size_t{image.width} * 4;
  image.rgba.resize(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) std::memcpy(&image.rgba[y * row], pixels + y * stride, row);
  g_object_unref(rgba);
  return image;
}

class GtkClipboardAccess final : public ClipboardAccess {
 public:
  std::optional<std::string> read_text() override { return text_of(clipboard()); }

  std::optional<std::string> read_primary_text() override { return text_of(gtk_clipboard_get(GDK_SELECTION_PRIMARY)); }

  void write_text(const std::string& text) override {
    write([text] { own_clipboard({text, std::nullopt}); });
  }

  std::optional<RawImage> read_image() override {
    if (on_main_thread()) {
      OwnRead own;
      GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard());
      auto image = to_raw(pixbuf);
      if (pixbuf) g_object_unref(pixbuf);
      return image;
    }
    auto answer = on_main<std::optional<RawImage>>([](Done<std::optional<RawImage>> done) {
      OwnRead own;
      gtk_clipboard_request_image(
          clipboard(), [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) { unbox(data, to_raw(pixbuf)); },
          box(std::move(done)));
    });
    return answer.value_or(std::nullopt);
  }

  void write_image(const RawImage& image) override {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
      return;
    write([image] { own_clipboard({std::nullopt, image}); });
  }

  void clear() override {
    // GTK drops only an ownership of this process's own.
    write([] { gtk_clipboard_clear(clipboard()); });
  }

  std::uint64_t change_count() override { return counts()->owners(); }

  std::uint64_t taken_count() override { return counts()->taken(); }

  Handoff wait_for_handoff(std::uint64_t owners, std::uint64_t taken, const TimeSource& clock,
                           TimeSource::time_point deadline) override {
    return counts()->wait_for_handoff(owners, taken, clock, deadline);
  }

 private:
  static std::optional<std::string> text_of(GtkClipboard* board) {
    if (on_main_thread()) {
      OwnRead own;
      gchar* text = gtk_clipboard_wait_for_text(board);
      if (!text) return std::nullopt;
      std::string out = text;
      g_free(text);
      return out;
    }
    auto answer = on_main<std::optional<std::string>>([board](Done<std::optional<std::string>> done) {
      OwnRead own;
      gtk_clipboard_request_text(
          board,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            unbox<std::optional<std::string>>(data, text ? std::optional<std::string>(text) : std::nullopt);
          },
          box(std::move(done)));
    });
    return answer.value_or(std::nullopt);
  }

  // Takes the clipboard and waits until the owner change is counted, so that a caller that
  // reads the count next sees its own write already in it.
  static void write(std::function<void()> set) {
    auto before = counts()->owners();
    auto apply = [set = std::move(set)] {
      set();
      gdk_display_flush(gdk_display_get_default());
    };
    if (on_main_thread()) {
      apply();
    } else {
      on_main<bool>([apply](Done<bool> done) {
        apply();
        done(true);
      });
    }
    counts()->wait_for_owner_change(before, kOwnWritePatience);
  }
};

}  // namespace

void own_clipboard(ClipboardContent content, std::function<void()> on_lost) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (content.text)
    gtk_target_list_add_text_targets(list, 0);
  else if (content.image)
    gtk_target_list_add_image_targets(list, 0, TRUE);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto held = std::make_unique<Held>(Held{std::move(content), std::move(on_lost)});
  const Held* raw_held = held.get();
  if (gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(count), serve_held, clear_held,
                                  held.get())) {
    held.release();  // GTK's until clear_held
    current_held = raw_held;
    gtk_clipboard_set_can_store(clipboard(), nullptr, 0);  // a clipboard manager may keep it after we exit
  }
  gtk_target_table_free(targets, count);
}

std::optional<ClipboardContent> owned_clipboard() {
  if (!current_held) return std::nullopt;
  return current_held->content;
}

std::shared_ptr<ClipboardAccess> install_gtk_clipboard() {
  static const auto access = std::make_shared<GtkClipboardAccess>();
  static std::once_flag started;
  std::call_once(started, [] { spawn_detached([changes = counts()] { watch_owner_changes(*changes); }); });
  return access;
}

}  // namespace platform
