/*
 * Fills a fake clipboard, takes a snapshot, overwrites the contents and restores them. A snapshot
 * holds text, an image or nothing, and text wins when both are present. Restoring nothing must not
 * write at all.
 */
#include "selection/clipboard.h"

#include <gtest/gtest.h>

#include "fake_desktop.h"

TEST(Clipboard, SnapshotKeepsTextOverImageAndEmptyTextAsText) {
  FakeClipboard board;
  board.text = "";
  auto empty = clipboard_snapshot(board);
  ASSERT_TRUE(std::holds_alternative<ClipboardSnapshot::Text>(empty.held));
  board.text = "changed";
  clipboard_restore(board, empty);
  EXPECT_EQ(board.text, "");

  board.text = "words";
  board.image = platform::RawImage{{1, 2, 3, 4}, 1, 1};
  auto both = clipboard_snapshot(board);
  ASSERT_TRUE(std::holds_alternative<ClipboardSnapshot::Text>(both.held));
  // With the image removed here, it could only reappear below if the snapshot had kept it beside
  // the text.
  board.image.reset();
  board.text = "other";
  clipboard_restore(board, both);
  EXPECT_EQ(board.text, "words");
  EXPECT_FALSE(board.image);
}

TEST(Clipboard, ImageRoundTripsAndNothingLeavesTheClipboardAlone) {
  FakeClipboard board;
  platform::RawImage image{{255, 0, 0, 255, 0, 255, 0, 128}, 2, 1};
  board.image = image;
  auto snap = clipboard_snapshot(board);
  ASSERT_TRUE(std::holds_alternative<ClipboardSnapshot::Image>(snap.held));
  board.write_text("copied");
  clipboard_restore(board, snap);
  EXPECT_EQ(board.image, image);

  board.image.reset();
  board.text.reset();
  auto nothing = clipboard_snapshot(board);
  EXPECT_TRUE(nothing.is_nothing());
  board.write_text("copied selection");
  // Read after the copy, so a change can only come from the restore.
  auto count = board.count;
  clipboard_restore(board, nothing);
  EXPECT_EQ(board.text, "copied selection");
  EXPECT_EQ(board.count, count);
}
