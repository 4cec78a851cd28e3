/*
 * Copying a link stores it with the clipboard content it displaced in ctx.precopied_link, and
 * revoking that link takes the pair out again.
 */
#include "selection/share_link.h"

#include "selection/clipboard.h"

void copy_share_link(AppCtx& ctx, const std::string& link) {
  auto& board = *ctx.os.clipboard;
  auto before = clipboard_snapshot(board);
  clipboard_write_text(board, link);
  ctx.precopied_link.set(PrecopiedLink{link, std::move(before)});
}

void uncopy_share_link(AppCtx& ctx, const std::string& link) {
  auto copied = ctx.precopied_link.with([&](std::optional<PrecopiedLink>& held) {
    std::optional<PrecopiedLink> taken;
    // The swap empties the slot, so a repeated revoke stops at the check below; a different link
    // stays held.
    if (held && held->link == link) taken.swap(held);
    return taken;
  });
  if (!copied) return;
  auto& board = *ctx.os.clipboard;
  // A clipboard without text also counts as changed, and the snapshot already taken is then
  // dropped.
  if (clipboard_read_text(board) != link) {
    ctx.logger.log_line("share: the clipboard changed since the revoked link was copied; left as it is");
    return;
  }
  if (copied->before.is_nothing())
    board.clear();
  else
    clipboard_restore(board, copied->before);
  ctx.logger.log_line("share: the revoked link left the clipboard; what it held before is back");
}
