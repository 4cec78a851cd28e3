/*
 * Checks which window edge, if any, a pointer position falls on, using points either side of the
 * border's limits.
 */
#include "shell/resize_border.h"

#include <gtest/gtest.h>

TEST(ResizeBorder, EdgesAndCornersOfA400By300Window) {
  const struct {
    double x, y;
    std::optional<GdkWindowEdge> edge;
  } cases[] = {
      {200, 150, std::nullopt},
      {7, 7, std::nullopt},  // just inside the border
      {392, 292, std::nullopt},
      {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},
      {6.9, 150, GDK_WINDOW_EDGE_WEST},
      {399, 0, GDK_WINDOW_EDGE_NORTH_EAST},
      {393, 150, GDK_WINDOW_EDGE_EAST},
      {200, 0, GDK_WINDOW_EDGE_NORTH},
      {200, 299, GDK_WINDOW_EDGE_SOUTH},
      {3, 296, GDK_WINDOW_EDGE_SOUTH_WEST},
      {396, 296, GDK_WINDOW_EDGE_SOUTH_EAST},
  };
  // With width 400, x = 6.9 is west and 7 is not; 393 is east and 392 is not.
  for (const auto& c : cases) EXPECT_EQ(shell::resize_edge(c.x, c.y, 400, 300), c.edge) << c.x << "," << c.y;
}
