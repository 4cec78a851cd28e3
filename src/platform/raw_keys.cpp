/*
 * Listens to raw key events on an X connection of its own and turns them into key codes with a
 * role. A caller opens the connection, then alternates wait(), which says why it stopped blocking,
 * with drain(), which empties the event queue. Both work on the same display, which is closed when
 * the object goes.
 */
#include "platform/raw_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

namespace platform {

namespace {

// Left and right variants share a role. Caps Lock and the level-shift keys count as modifiers too,
// so they are not mistaken for ordinary keys.
KeyRole role_of(KeySym sym) {
  switch (sym) {
    case XK_Shift_L:
    case XK_Shift_R:
      return KeyRole::Shift;
    case XK_Control_L:
    case XK_Control_R:
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch:
    case XK_Caps_Lock:
      return KeyRole::OtherModifier;
    case XK_Escape:
      return KeyRole::Escape;
    default:
      return KeyRole::Other;
  }
}

}  // namespace

// Owns the display, so the early returns in open() close it without further code.
struct RawKeyConnection::Impl {
  Display* display = nullptr;
  int xi_opcode = 0;
  ~Impl() {
    if (display) XCloseDisplay(display);
  }
};

RawKeyConnection::RawKeyConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawKeyConnection::~RawKeyConnection() = default;

std::unique_ptr<RawKeyConnection> RawKeyConnection::open() {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (!impl->display) return nullptr;
  int event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(impl->display, "XInputExtension", &impl->xi_opcode, &event, &error) ||
      XIQueryVersion(impl->display, &major, &minor) != Success)
    return nullptr;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawKeyPress);
  XISetMask(mask, XI_RawKeyRelease);
  // Master devices only: selecting the physical devices as well would report one key stroke more
  // than once.
  XIEventMask selection{XIAllMasterDevices, sizeof mask, mask};
  XISelectEvents(impl->display, DefaultRootWindow(impl->display), &selection, 1);
  // Waits until the server has handled the selection, so keys pressed after open() returns are
  // reported.
  XSync(impl->display, False);
  return std::unique_ptr<RawKeyConnection>(new RawKeyConnection(std::move(impl)));
}

RawKeyConnection::Wait RawKeyConnection::wait(int wake_fd, int timeout_ms) {
  // Xlib may have read events into its own queue already. The socket would then look quiet, and
  // poll() would sleep although keys are waiting.
  if (XPending(impl_->display) > 0) return Wait::Keys;
  pollfd fds[2] = {{ConnectionNumber(impl_->display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int n = poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (n == 0) return Wait::Timeout;
  if (n < 0) return Wait::Keys;  // interrupted: the caller just waits again
  // A wake-up is reported ahead of keys or a lost connection; those are found again on the next
  // wait.
  if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Wait::Woken;
  // Reading a dead connection would end the process in Xlib's I/O error handler.
  if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Wait::Lost;
  return Wait::Keys;
}

void RawKeyConnection::drain(const std::function<void(const RawKeyEvent&)>& fn) {
  Display* d = impl_->display;
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != impl_->xi_opcode || !XGetEventData(d, cookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    bool press = raw->evtype == XI_RawKeyPress;
    bool repeat = (raw->flags & XIKeyRepeat) != 0;
    // Group 0, level 0 gives the key's unshifted symbol, so the role does not change with the
    // modifiers held. Everything needed is copied out here, because `raw` points into data freed
    // on the next line.
    RawKeyEvent key{static_cast<std::uint32_t>(raw->detail),
                    role_of(XkbKeycodeToKeysym(d, static_cast<KeyCode>(raw->detail), 0, 0)), press};
    XFreeEventData(d, cookie);
    if (!repeat) fn(key);
  }
}

}  // namespace platform
