#pragma once
// Where the user's session bus is, found without letting GIO autolaunch a bus of its own when
// none is known (an autolaunched bus has no keychain and no accessibility service behind it).
#include <string>

namespace platform {

// $DBUS_SESSION_BUS_ADDRESS, else "unix:path=$XDG_RUNTIME_DIR/bus" when that socket exists;
// empty when there is no session bus.
std::string session_bus_address();

}  // namespace platform
