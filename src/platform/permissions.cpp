/*
 * Answers both questions by trying the real thing rather than reading a setting. The accessibility
 * check goes from the session bus address to a connection, from there to the accessibility bus
 * address, and then connects to that bus too; a failure at any step gives false. The input check
 * opens a short-lived display of its own, and its answer is kept for the life of the process.
 */
#include "platform/permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/gobject_ptr.h"
#include "platform/session_bus.h"

namespace platform {
namespace {

// Milliseconds the GetAddress call may block its caller.
constexpr int kBusCallTimeoutMs = 2000;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

GObjectPtr<GDBusConnection> connect_bus(const std::string& address) {
  GError* error = nullptr;
  // The message bus flag makes GIO send the Hello call that a bus daemon expects before any other
  // message.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  // The error text is dropped: callers see a failed connect as a null pointer.
  if (error) g_error_free(error);
  return GObjectPtr<GDBusConnection>(connection);
}

// Asks the session bus where the accessibility bus is (starting its launcher if needed).
std::string accessibility_bus_address(GDBusConnection* session) {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return address;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                kBusCallTimeoutMs, nullptr, &error);
  if (error) g_error_free(error);
  if (!reply) return {};
  std::unique_ptr<GVariant, VariantUnref> owned(reply);
  const gchar* address = nullptr;
  // "&s" borrows the string from the reply, so it is copied into the returned std::string before
  // `owned` releases the reply.
  g_variant_get(reply, "(&s)", &address);
  return address ? address : "";
}

}  // namespace

bool accessibility_trusted() {
  auto session_address = session_bus_address();
  if (session_address.empty()) return false;
  auto session = connect_bus(session_address);
  if (!session) return false;
  auto a11y_address = accessibility_bus_address(session.get());
  // This connection is private, not GIO's shared one, so closing it disturbs no other user of the
  // bus.
  g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
  if (a11y_address.empty()) return false;
  auto a11y = connect_bus(a11y_address);
  if (!a11y) return false;
  g_dbus_connection_close_sync(a11y.get(), nullptr, nullptr);
  return true;
}

namespace {

bool display_speaks_xinput2() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  bool granted = false;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    // The version goes in as the one wanted and comes back as the one the server supports.
    int major = 2, minor = 0;
    granted = XIQueryVersion(display, &major, &minor) == Success;
  }
  XCloseDisplay(display);
  return granted;
}

}  // namespace

// The X server does not change while the program runs, so one look serves every later
// question (the diagnostics window asks on each refresh).
bool input_monitoring_granted() {
  static const bool granted = display_speaks_xinput2();
  return granted;
}

}  // namespace platform
