#pragma once
// Undecorated windows have no frame for the window manager's resize handles, so the shell keeps
// a thin border inside the window that resizes it, as a frame would.
#include <gdk/gdk.h>

#include <optional>

namespace shell {

// Logical pixels at each edge of an undecorated, resizable window that belong to resizing.
inline constexpr int kResizeBorder = 7;

// The edge or corner a press at (x, y) inside a width × height window resizes; none in the middle.
std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height, int border = kResizeBorder);

}  // namespace shell
