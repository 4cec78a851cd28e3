#pragma once
// Giving a result back: in place through the accessibility bus when the source element allows
// it, else through the clipboard and Ctrl+V with the user's clipboard put back once the target has
// taken the text; and the other ways the popover closes (copy only, dismiss, Escape), with the
// focus handed back.
#include <cstdint>
#include <optional>
#include <string>

#include "context/app_ctx.h"
#include "selection/clipboard.h"
#include "shell/shell.h"

// Length of UTF-8 text in UTF-16 code units, the unit of accessible text ranges.
std::int64_t utf16_length(const std::string& text);

// Puts the text into the application `pid` (below 1: whatever holds the focus) through the
// desktop and clipboard of `os`, over the `captured` range when the trigger read one (else over
// whatever is selected now). Returns the outcome as a line for the log.
std::string paste_back(const Platform& os, std::int64_t pid, const std::string& text,
                       const ClipboardSnapshot& snapshot, const std::optional<CapturedRange>& captured = std::nullopt);

// Command bodies; each returns at once and waits, where it must, on a thread of its own.
void apply(shell::Shell& shell, AppCtx& ctx, const std::string& text);
void dismiss(shell::Shell& shell, AppCtx& ctx, bool restore_focus);
void set_clipboard_result(shell::Shell& shell, AppCtx& ctx, const std::string& text);

// Activates `pid` again (not ourselves) through the desktop of `os`, on a short thread of its own.
void hand_focus_back(const Platform& os, std::int64_t pid);

// The hide used by the keyboard handlers; leaves the popover alone during a browser sign-in. The
// log keeps `why`: the page hears of the hide only afterwards.
void hide_popover(shell::Shell& shell, AppCtx& ctx, const std::string& why);
