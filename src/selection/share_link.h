#pragma once
// The share panel's link on the clipboard. It is copied before the user confirmed the share, so
// the clipboard's earlier content is kept: a link revoked unconfirmed is dead, and the clipboard
// gets back what the user had there instead.
#include <string>

#include "context/app_ctx.h"

// Keeps what the clipboard holds, then puts the link there. Waits on the clipboard's owner.
void copy_share_link(AppCtx& ctx, const std::string& link);
// For a revoked link: when the clipboard still holds it, puts back what it held before the link
// was copied (an empty clipboard is emptied again). Content copied since is left alone.
void uncopy_share_link(AppCtx& ctx, const std::string& link);
