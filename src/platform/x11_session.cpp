/*
 * Wraps the X11 requests for displays, pointer, windows, selections and synthetic keys. Each
 * public function that talks to the server takes the calling thread's own connection from conn()
 * and gives an empty result, or does nothing, when there is no display. Windows are tied to
 * processes through their _NET_WM_PID property, read by long_property() and searched for up the
 * window tree by climb_to(). The threads share only the error handler and the set of displays it
 * treats as its own.
 */
#include "platform/x11_session.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace platform::x11 {

namespace {

// Errors on our own connections (a window that vanished between two requests) are expected
// and harmless; errors on anyone else's connection go to the handler that was there before.
std::mutex own_mu;
// Guarded by own_mu, since connections open and close on different threads while the process-wide
// handler reads the set.
std::set<Display*> own_displays;
XErrorHandler previous_handler = nullptr;

// The lock is released before the earlier handler is called, so own_mu is not held while foreign
// code runs.
int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(own_mu);
    if (own_displays.count(d)) return 0;
  }
  return previous_handler ? previous_handler(d, e) : 0;
}

// The handler goes in once, before the first display is opened, so it is in place for every
// request made through these connections.
struct Connection {
  Display* display = nullptr;
  Connection() {
    static std::once_flag installed;
    std::call_once(installed, [] { previous_handler = XSetErrorHandler(on_x_error); });
    display = XOpenDisplay(nullptr);
    if (display) {
      std::lock_guard lock(own_mu);
      own_displays.insert(display);
    }
  }
  ~Connection() {
    if (!display) return;
    {
      std::lock_guard lock(own_mu);
      // Removed before closing: XCloseDisplay frees the Display, and a later one at the same
      // address could belong to other code.
      own_displays.erase(display);
    }
    XCloseDisplay(display);
  }
};

// One connection per thread, so no two threads share a Display; it is closed when the thread ends.
// A failed open is remembered as null for that thread and not tried again.
Display* conn() {
  thread_local Connection connection;
  return connection.display;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The window-valued or cardinal-valued 32-bit properties of a window.
std::vector<unsigned long> long_property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // Reads at most 4096 values. Xlib hands over format 32 data as an array of C longs, even where a
  // long has 64 bits, hence the cast to unsigned long. A missing property or one of another type
  // gives an empty list.
  if (XGetWindowProperty(d, w, atom(d, name), 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::int32_t> pid_of_window(Display* d, Window w) {
  auto pid = long_property(d, w, "_NET_WM_PID", XA_CARDINAL);
  // A missing property and a pid of 0 both mean that the owner is unknown.
  if (pid.empty() || pid[0] == 0) return std::nullopt;
  return static_cast<std::int32_t>(pid[0]);
}

// `w`, or its nearest ancestor below the root, for which `has` holds.
template <typename Has>
std::optional<Window> climb_to(Display* d, Window w, Has has) {
  Window root = DefaultRootWindow(d);
  // None and PointerRoot are legal focus values but not windows, so they end the climb before any
  // request is made. The root itself is never offered to `has`.
  while (w != None && w != PointerRoot && w != root) {
    if (has(w)) return w;
    Window parent = None, root_return = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_return, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  return std::nullopt;
}

bool window_manager_activates(Display* d) {
  Window root = DefaultRootWindow(d);
  if (long_property(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) return false;
  auto supported = long_property(d, root, "_NET_SUPPORTED", XA_ATOM);
  return std::find(supported.begin(), supported.end(), atom(d, "_NET_ACTIVE_WINDOW")) != supported.end();
}

// The window that has the user's attention: the window manager's active window, or without a
// window manager the server's input focus, climbed up to the window that names its process.
std::optional<Window> frontmost_window(Display* d) {
  Window root = DefaultRootWindow(d);
  auto active = long_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // The active window is returned even if it names no process; only the focus fallback climbs. An
  // active window of None also falls through to the focus.
  if (!active.empty() && active[0] != None) return static_cast<Window>(active[0]);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return climb_to(d, focus, [d](Window w) { return pid_of_window(d, w).has_value(); });
}

std::optional<WindowClass> class_of_window(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return std::nullopt;
  // The strings belong to Xlib, so they are copied before being freed.
  WindowClass out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable;
}

// A mapped top-level window of the process: from the window manager's client list, or from
// the root's children (and their children, for reparenting managers).
std::optional<Window> window_of(Display* d, std::int32_t pid) {
  Window root = DefaultRootWindow(d);
  auto clients = long_property(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (clients.empty()) clients = long_property(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
  // The stacking list runs from bottom to top, so walking it backwards finds the topmost match:
  // with owners 10, 20, 10 and pid 10, the last entry wins. A window without a pid equals no
  // number.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it)
    if (pid_of_window(d, *it) == pid) return static_cast<Window>(*it);

  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root_return, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  // XQueryTree also lists children bottom to top. With n = 3 this visits 2, 1, 0; with n = 0 it
  // visits nothing.
  for (unsigned int i = n; i-- > 0 && !found;) {  // topmost first
    if (!viewable(d, children[i])) continue;
    if (pid_of_window(d, children[i]) == pid) {
      found = children[i];
      break;
    }
    Window* inner = nullptr;
    unsigned int m = 0;
    // Under a reparenting manager the child of the root is a frame, and the window carrying the
    // pid sits one level below it.
    if (XQueryTree(d, children[i], &root_return, &parent, &inner, &m)) {
      for (unsigned int j = 0; j < m && !found; ++j)
        if (pid_of_window(d, inner[j]) == pid) found = inner[j];
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::vector<PixelRect> displays() {
  Display* d = conn();
  if (!d) return {};
  std::vector<PixelRect> out;
  int n = 0;
  // True asks for active monitors only.
  if (XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &n)) {
    for (int i = 0; i < n; ++i) out.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
    XRRFreeMonitors(monitors);
  }
  // Without monitor information the whole screen counts as one display, so the list is empty only
  // when there is no connection.
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(d);
    out.push_back({0, 0, WidthOfScreen(s), HeightOfScreen(s)});
  }
  return out;
}

std::optional<PixelRect> display_at(const std::vector<PixelRect>& all, Point p) {
  // Right and bottom edges are exclusive: with two 1920-wide displays side by side, x = 1919 is on
  // the first and x = 1920 on the second. Where displays overlap, the first in the list wins.
  for (const auto& r : all)
    if (p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height) return r;
  return std::nullopt;
}

std::optional<Point> pointer() {
  Display* d = conn();
  if (!d) return std::nullopt;
  Window root_return = None, child = None;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  // Also fails when the pointer is on another screen of the same server.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask))
    return std::nullopt;
  return Point{root_x, root_y};
}

void send_ctrl_chord(std::uint16_t key_code) {
  Display* d = conn();
  if (!d) return;
  // Only the V and C codes are translated; any other code sends nothing.
  KeySym sym = key_code == kKeyV ? XK_v : key_code == kKeyC ? XK_c : NoSymbol;
  if (sym == NoSymbol) return;
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  KeyCode key = XKeysymToKeycode(d, sym);
  // Both keys are checked before anything is pressed, so a symbol missing from the keyboard map
  // cannot leave Ctrl held down.
  if (!ctrl || !key) return;
  // Ctrl goes down first and comes up last, so the letter's press and release both happen with
  // Ctrl held.
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XFlush(d);
}

std::optional<std::int32_t> frontmost_pid() {
  Display* d = conn();
  if (!d) return std::nullopt;
  auto w = frontmost_window(d);
  return w ? pid_of_window(d, *w) : std::nullopt;
}

std::optional<Point> frontmost_window_origin() {
  Display* d = conn();
  if (!d) return std::nullopt;
  auto w = frontmost_window(d);
  if (!w) return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  // Translates the window's own (0, 0) to root coordinates. Its stored x and y would not do, as
  // they are relative to the parent, which may be a frame.
  if (!XTranslateCoordinates(d, *w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  return Point{x, y};
}

std::optional<WindowClass> frontmost_window_class() {
  Display* d = conn();
  if (!d) return std::nullopt;
  auto front = frontmost_window(d);
  if (!front) return std::nullopt;
  std::optional<WindowClass> found;
  // The predicate keeps what it read in `found`, so the result of the climb itself is not needed.
  // `found` stays empty if no window on the way up has a class.
  climb_to(d, *front, [&](Window w) { return (found = class_of_window(d, w)).has_value(); });
  return found;
}

std::optional<std::int32_t> selection_owner_pid(const char* selection) {
  Display* d = conn();
  if (!d) return std::nullopt;
  Window owner = XGetSelectionOwner(d, atom(d, selection));
  std::optional<std::int32_t> pid;
  // The owner is often a hidden helper window, so its ancestors are asked too. With no owner the
  // climb ends at once and the pid stays empty.
  climb_to(d, owner, [&](Window w) { return (pid = pid_of_window(d, w)).has_value(); });
  return pid;
}

bool modifier_keys_down() {
  Display* d = conn();
  if (!d) return false;
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return false;
  // The base modifiers are those of keys held down; latched and locked ones (Caps Lock, Num
  // Lock) are kept apart and change no chord's meaning here.
  return state.base_mods != 0;
}

// Only sends the request and does not wait for the focus to move, so a caller has to check
// frontmost_pid() afterwards.
void request_activation(std::int32_t pid) {
  Display* d = conn();
  if (!d) return;
  auto w = window_of(d, pid);
  if (!w) return;
  if (window_manager_activates(d)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *w;
    event.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: managers honour it without focus-stealing rules
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root with both substructure masks, because that is where the window manager
    // listens for such requests.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(d, *w);
    // The server refuses the focus if the window is not viewable; on_x_error() swallows that
    // error.
    XSetInputFocus(d, *w, RevertToParent, CurrentTime);
  }
  // Pushes the queued requests out now, as nothing here waits for a reply that would do it.
  XFlush(d);
}

}  // namespace platform::x11
