#pragma once
// The desktop's answers to the two permission questions the program asks at start-up. X11 has
// no such permissions: accessibility counts as trusted when the AT-SPI bus answers, and
// listening to the keyboard as allowed when the X server offers XInput2.
namespace platform {

// True when a session bus exists and the accessibility bus it names accepts a connection.
// Checks the session bus first: the accessibility library aborts the process without one.
bool accessibility_trusted();

// True when the display can be opened and its server speaks XInput 2.0 or later; asked once.
bool input_monitoring_granted();

}  // namespace platform
