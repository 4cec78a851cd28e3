/*
 * Works out the address from the environment and one file check, without connecting, so nothing
 * may be listening there.
 */
#include "platform/session_bus.h"

#include <cstdlib>
#include <filesystem>

namespace platform {

std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // With an error code exists() does not throw; a path that cannot be checked counts as missing.
    std::error_code ec;
    auto socket = std::filesystem::path(runtime) / "bus";
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return {};
}

}  // namespace platform
