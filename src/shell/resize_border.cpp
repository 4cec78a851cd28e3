/*
 * Maps a press position to the window edge or corner it should resize, by comparing it with a
 * border strip on each side.
 */
#include "shell/resize_border.h"

namespace shell {

std::optional<GdkWindowEdge> resize_edge(double x, double y, int width, int height, int border) {
  const bool west = x < border, east = x >= width - border;
  const bool north = y < border, south = y >= height - border;
  // Corners go first, as they also satisfy the single-edge tests: at 800 × 600 with border 7, (3,
  // 595) is south-west, not south.
  if (north && west) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (north && east) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (south && west) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (south && east) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (north) return GDK_WINDOW_EDGE_NORTH;
  if (south) return GDK_WINDOW_EDGE_SOUTH;
  if (west) return GDK_WINDOW_EDGE_WEST;
  if (east) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

}  // namespace shell
