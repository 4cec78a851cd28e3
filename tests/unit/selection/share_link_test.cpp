#include "selection/share_link.h"

#include <gtest/gtest.h>

#include "fake_desktop.h"

namespace {

const std::string kLink = "https://s.example/a/0123456789abcdef0123456789abcdef";

struct Board {
  std::optional<std::string> text;
  std::optional<platform::RawImage> image;
  bool operator==(const Board&) const = default;
};

}  // namespace

// A link revoked before it was confirmed is dead: the clipboard gets back what the user had
// there, unless the user has copied something else since.
TEST(ShareLink, ARevokedLinkGivesTheClipboardBack) {
  const platform::RawImage picture{{1, 2, 3, 255}, 1, 1};
  struct Case {
    const char* what;
    Board before;
    std::optional<std::string> copied_since;
    Board after;
  } cases[] = {
      {"the user's text", {"the user's text", {}}, {}, {"the user's text", {}}},
      {"an image", {{}, picture}, {}, {{}, picture}},
      {"an empty clipboard", {}, {}, {}},
      {"copied over since", {"the user's text", {}}, "newer text", {"newer text", {}}},
  };
  for (const auto& c : cases) {
    FakeClipboard board;
    board.text = c.before.text;
    board.image = c.before.image;
    AppCtx ctx;
    ctx.os.clipboard = borrowed(board);
    copy_share_link(ctx, kLink);
    EXPECT_EQ(board.text, kLink) << c.what;
    if (c.copied_since) board.write_text(*c.copied_since);
    uncopy_share_link(ctx, kLink);
    EXPECT_EQ((Board{board.text, board.image}), c.after) << c.what;
  }
}

TEST(ShareLink, OnlyTheLinkThatWasCopiedIsTakenBack) {
  FakeClipboard board;
  board.text = "mine";
  AppCtx ctx;
  ctx.os.clipboard = borrowed(board);
  copy_share_link(ctx, kLink);
  uncopy_share_link(ctx, "https://s.example/another");
  EXPECT_EQ(board.text, kLink);
  // Taken back once: a second revocation finds nothing to give back.
  uncopy_share_link(ctx, kLink);
  EXPECT_EQ(board.text, "mine");
  board.write_text(kLink);
  uncopy_share_link(ctx, kLink);
  EXPECT_EQ(board.text, kLink);
}
