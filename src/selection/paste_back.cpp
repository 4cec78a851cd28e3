#include "selection/paste_back.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/detached_thread.h"
#include "platform/desktop.h"

namespace {

using std::chrono::milliseconds;

constexpr auto kNoTargetPause = milliseconds(120);
constexpr auto kRefocusBudget = milliseconds(900);
constexpr auto kHandBackBudget = milliseconds(400);
constexpr auto kAfterRefocus = milliseconds(40);
constexpr auto kBeforePaste = milliseconds(40);
// How long the target has to take the pasted text before the paste counts as not taken. Generous:
// an application that is busy, or slow to answer a paste, on a loaded machine asks late, and
// until it has asked the user's clipboard must not come back.
constexpr auto kTakeBound = std::chrono::seconds(5);

const char* const kPasted = "pasted";
const std::string kNeverTaken = "target never took the pasted text within " + std::to_string(kTakeBound.count()) +
                                " s — NOT putting the former clipboard back; the result is on the clipboard";
const char* const kNeverRefocused =
    "target never regained focus — NOT pasting into whatever holds focus; the result is on the clipboard instead";
const char* const kSelectionCollapsed =
    "the selection collapsed on refocus and could not be restored — NOT pasting (that would append); the result is on "
    "the clipboard";

const char* const kTerminal =
    "the target is a terminal — NOT pasting (a terminal runs what is pasted into it, and its text cannot be "
    "replaced); the result is on the clipboard";
const char* const kSelectionNotCaptured =
    "the target's selection was never copied — NOT pasting over it; the result is on the clipboard";

// Ctrl+V with the text, then, once the target has taken it, the user's clipboard back, unless
// something else wrote to the clipboard meanwhile.
std::string paste_via_clipboard(const Platform& os, std::int64_t pid, const std::string& text,
                                const ClipboardSnapshot& snapshot) {
  auto& board = *os.clipboard;
  // Synthetic keys go only to the application the trigger captured from: if it lost the focus
  // again since it was activated, the paste would land elsewhere.
  if (pid >= 1 && os.desktop->frontmost_pid() != static_cast<std::int32_t>(pid)) {
    clipboard_write_text(board, text);
    return kNeverRefocused;
  }
  clipboard_write_text(board, text);
  auto count = clipboard_change_count(board);
  os.clock->sleep_for(kBeforePaste);
  auto taken = board.taken_count();
  os.desktop->send_cmd_key(platform::kKeyV);
  // The target asks for the text whenever it gets to the key: putting the user's clipboard back
  // before it has would paste that instead of the result.
  switch (board.wait_for_handoff(count, taken, *os.clock, os.clock->now() + kTakeBound)) {
    case platform::Handoff::Taken:
      if (clipboard_change_count(board) == count) clipboard_restore(board, snapshot);
      return kPasted;
    case platform::Handoff::Replaced:
      return kPasted;
    case platform::Handoff::NotTaken:
      // It may still ask later, or never: either way the result must be what it finds.
      return kNeverTaken;
  }
  return kPasted;
}

enum class Verdict { Ok, Unverified, Unchanged };

Verdict judge_replacement(const platform::TextRange& before, const std::optional<platform::TextRange>& after,
                          std::int64_t units) {
  if (!after) return Verdict::Unverified;
  if (after->location == before.location) {
    if (after->length == units) return Verdict::Ok;
    if (after->length == before.length) return Verdict::Unchanged;
    return Verdict::Unverified;
  }
  if (after->location == before.location + units && after->length == 0) return Verdict::Ok;
  return Verdict::Unverified;
}

// Makes `range` the element's selection again when it no longer is; whether it is now. The set's
// own answer is not trusted: only the read-back shows what the user would paste over.
bool reselect(platform::Desktop& desktop, const platform::Element& element, platform::TextRange range) {
  if (desktop.selected_range(element) == range) return true;
  desktop.set_selected_range(element, range);
  return desktop.selected_range(element) == range;
}

void hide_and_announce(shell::Shell& shell) {
  if (!shell.has_window("popover")) return;
  shell.hide_window("popover");
  shell.emit_to("popover", "tolvane-hidden", nullptr);
}

}  // namespace

std::int64_t utf16_length(const std::string& text) {
  std::int64_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences lie outside the BMP
  }
  return units;
}

std::string paste_back(const Platform& os, std::int64_t pid, const std::string& text,
                       const ClipboardSnapshot& snapshot, const std::optional<CapturedRange>& captured) {
  auto& board = *os.clipboard;
  auto units = utf16_length(text);
  if (pid < 1) {
    os.clock->sleep_for(kNoTargetPause);
    return paste_via_clipboard(os, pid, text, snapshot);
  }
  auto& desktop = *os.desktop;
  auto target = static_cast<std::int32_t>(pid);
  // What the user selected is what the trigger read; the selection as it stands now may have
  // collapsed to a caret since (a click, or an editor that drops it on losing the focus), and
  // replacing a caret inserts beside the user's text instead.
  std::shared_ptr<const platform::Element> element;
  if (captured) {
    element = captured->element;
  } else {
    element = desktop.app_focused_element(target);
  }
  std::optional<platform::TextRange> saved;
  if (element) {
    saved = captured ? std::optional(captured->range) : desktop.selected_range(*element);
    if (saved && !desktop.prefers_paste(*element) && desktop.selected_text_settable(*element) &&
        (!captured || reselect(desktop, *element, *saved)) && desktop.set_selected_text(*element, text)) {
      auto verdict = judge_replacement(*saved, desktop.selected_range(*element), units);
      if (verdict != Verdict::Unchanged) {
        std::string result = "replaced in place";
        if (verdict == Verdict::Unverified) result += " (unverified)";
        if (!desktop.activate_app(target, kRefocusBudget)) result += "; focus stayed elsewhere";
        return result;
      }
    }
  }

  if (!desktop.activate_app(target, kRefocusBudget)) {
    clipboard_write_text(board, text);
    return kNeverRefocused;
  }
  os.clock->sleep_for(kAfterRefocus);
  if (saved && saved->length >= 1) {
    // Ctrl+V goes to whatever element has the focus now: it must be the one the selection was
    // read from, with that selection back in place.
    auto focused = desktop.app_focused_element(target);
    bool same = focused && (!captured || desktop.same_element(*focused, *captured->element));
    if (!same || !reselect(desktop, *focused, *saved)) {
      clipboard_write_text(board, text);
      return kSelectionCollapsed;
    }
  }
  return paste_via_clipboard(os, pid, text, snapshot);
}

void apply(shell::Shell& shell, AppCtx& ctx, const std::string& text) {
  ctx.popover_open->store(false);
  auto pid = ctx.source_pid.get();
  auto captured = ctx.source_range.get();
  auto snapshot = clipboard_snapshot(*ctx.os.clipboard);
  ctx.logger.log_line("apply: paste " + std::to_string(text.size()) + " chars, target=" + std::to_string(pid) + " (" +
                      ctx.os.desktop->bundle_id_of(pid) + "), restore_clip=" + (snapshot.is_nothing() ? "false" : "true"));
  hide_and_announce(shell);
  if (auto rule = ctx.source_paste_back.get(); rule != PasteBack::Allowed) {
    // The page offers no Replace for such a capture; a result that comes anyway is kept on the
    // clipboard, and the user is back where the trigger found them.
    clipboard_write_text(*ctx.os.clipboard, text);
    hand_focus_back(ctx.os, pid);
    ctx.logger.log_line(std::string("apply: ") + (rule == PasteBack::Terminal ? kTerminal : kSelectionNotCaptured));
    return;
  }
  // X11 has no application-wide hide: the popover is already hidden, and the paste-back
  // activates the target itself before any keystroke.
  spawn_detached([os = ctx.os, pid, text, snapshot = std::move(snapshot), captured = std::move(captured),
                  logger = ctx.logger] {
    os.clock->sleep_for(kNoTargetPause);
    logger.log_line("apply: " + paste_back(os, pid, text, snapshot, captured));
  });
}

void dismiss(shell::Shell& shell, AppCtx& ctx, bool restore_focus) {
  ctx.popover_open->store(false);
  auto pid = ctx.source_pid.get();
  hide_and_announce(shell);
  if (restore_focus) hand_focus_back(ctx.os, pid);
}

void set_clipboard_result(shell::Shell& shell, AppCtx& ctx, const std::string& text) {
  ctx.popover_open->store(false);
  ctx.logger.log_line("clipboard mode: wrote " + std::to_string(text.size()) + " chars");
  clipboard_write_text(*ctx.os.clipboard, text);
  ctx.precopied_link.set(std::nullopt);  // a confirmed link stays
  auto pid = ctx.source_pid.get();
  hide_and_announce(shell);
  hand_focus_back(ctx.os, pid);
}

void hand_focus_back(const Platform& os, std::int64_t pid) {
  if (pid < 1 || pid == ::getpid()) return;
  spawn_detached([desktop = os.desktop, pid] { desktop->activate_app(static_cast<std::int32_t>(pid), kHandBackBudget); });
}

void hide_popover(shell::Shell& shell, AppCtx& ctx, const std::string& why) {
  if (ctx.signing_in->load()) return;
  ctx.logger.log_line("popover: hidden: " + why);
  ctx.popover_open->store(false);
  hide_and_announce(shell);
}
