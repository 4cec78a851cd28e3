#include "selection/trigger.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "common/ascii.h"
#include "credentials/token.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kCopyWait = milliseconds(500);
constexpr auto kSettleLimit = milliseconds(220);
constexpr auto kSettleQuiet = milliseconds(24);
constexpr auto kPollStep = milliseconds(12);
constexpr int kReplaceableTries = 4;
constexpr auto kReplaceablePause = milliseconds(100);
constexpr long long kSlowPrepMs = 200;

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// Captures run one at a time; the end of the latest one tells a queued trigger that it arrived
// while that capture was in flight.
std::mutex capture_mu;
bool capture_in_flight = false;
std::optional<Clock::time_point> last_capture_end;

const char* yes_no(bool value) { return value ? "true" : "false"; }

// The application a trigger acts on: the owner of the focused element when that can be read
// (the element comes along), else the frontmost application, else none (pid 0).
struct Target {
  std::int64_t pid = 0;
  std::unique_ptr<platform::Element> element;
};

Target focused_target(platform::Desktop& desktop) {
  if (auto element = desktop.focused_element()) {
    if (auto pid = desktop.element_pid(*element); pid && *pid > 0) return {*pid, std::move(element)};
  }
  return {desktop.frontmost_pid().value_or(0), nullptr};
}

std::int64_t focused_app_pid(platform::Desktop& desktop) { return focused_target(desktop).pid; }

// The range selected in the target's element, kept so that the paste-back can put it back if it
// collapses before the result arrives. A caret (the bus saw no selection where the copy found one)
// says nothing about what was copied, so it is not kept.
std::optional<CapturedRange> captured_range(platform::Desktop& desktop, Target& target) {
  if (!target.element) return std::nullopt;
  auto range = desktop.selected_range(*target.element);
  if (!range || range->length < 1) return std::nullopt;
  return CapturedRange{std::move(target.element), *range};
}

// Waits up to 500 ms for the copy to change the clipboard, then until it has been quiet for
// 24 ms (at most 220 ms), so that an owner that sets the clipboard twice is read once, settled.
bool wait_for_copy(const TimeSource& clock, platform::ClipboardAccess& board, std::uint64_t before) {
  auto deadline = clock.now() + kCopyWait;
  while (clipboard_change_count(board) == before) {
    if (clock.now() >= deadline) return false;
    clock.sleep_for(kPollStep);
  }
  auto settle_deadline = clock.now() + kSettleLimit;
  auto count = clipboard_change_count(board);
  auto last_change = clock.now();
  while (clock.now() < settle_deadline) {
    clock.sleep_for(kPollStep);
    auto now_count = clipboard_change_count(board);
    if (now_count == count) {
      if (clock.now() - last_change >= kSettleQuiet) break;
    } else {
      count = now_count;
      last_change = clock.now();
    }
  }
  return true;
}

bool replaceable_with_retries(const TimeSource& clock, platform::Desktop& desktop) {
  for (int attempt = 0; attempt < kReplaceableTries; ++attempt) {
    if (attempt > 0) clock.sleep_for(kReplaceablePause);
    if (desktop.is_replaceable()) return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json build_capture_payload(const CaptureFacts& f) {
  using nlohmann::ordered_json;
  const auto* text = std::get_if<ClipboardSnapshot::Text>(&f.before.held);
  const auto* image = std::get_if<ClipboardSnapshot::Image>(&f.before.held);
  bool has_selection = !trim_ascii(f.copied_text).empty();
  std::uint64_t pixels = image ? std::uint64_t{image->image.width} * image->image.height : 0;
  auto optional_number = [](bool present, std::int32_t value) { return present ? ordered_json(value) : ordered_json(); };

  ordered_json p;
  p["selectedText"] = has_selection ? f.copied_text : "";
  p["clipboardText"] = text ? text->text : "";
  p["clipboardImage"] = image != nullptr;
  p["clipboardImagePixels"] = pixels;
  p["hasSelection"] = has_selection;
  p["deviceId"] = f.device_id;
  p["backendUrl"] = f.backend_url;
  p["apiKey"] = f.api_key;
  p["apiToken"] = f.api_token;
  p["replaceable"] = f.replaceable;
  p["updateVersion"] = f.update_version ? ordered_json(*f.update_version) : ordered_json();
  p["theme"] = f.theme;
  p["appLang"] = f.app_lang;
  p["actionConfig"] = f.action_config;
  p["preferLocal"] = f.prefer_local;
  auto mon = f.monitor.value_or(platform::PixelRect{});
  p["monX"] = mon.x;
  p["monY"] = mon.y;
  p["monW"] = mon.width;
  p["monH"] = mon.height;
  p["curX"] = optional_number(f.cursor.has_value(), f.cursor ? f.cursor->x : 0);
  p["curY"] = optional_number(f.cursor.has_value(), f.cursor ? f.cursor->y : 0);
  auto sel = f.selection.value_or(platform::PixelRect{});
  p["selX"] = optional_number(f.selection.has_value(), sel.x);
  p["selY"] = optional_number(f.selection.has_value(), sel.y);
  p["selW"] = optional_number(f.selection.has_value(), sel.width);
  p["selH"] = optional_number(f.selection.has_value(), sel.height);
  return p;
}

namespace hotkey {

void on_trigger(shell::Shell& shell, AppCtx& ctx) {
  const auto& log = ctx.logger;
  auto& desktop = *ctx.os.desktop;
  if (ctx.update_installing->load()) {
    log.log_line("trigger: ignored — an update install is in flight");
    return;
  }
  if (ctx.popover_open->load() && focused_app_pid(desktop) == ::getpid()) {
    log.log_line("trigger: ignored — Tolvane itself is focused");
    return;
  }
  log.log_line("trigger: capturing selection");

  CaptureFacts facts;
  facts.cursor = desktop.cursor_display();
  auto target = focused_target(desktop);
  if (auto front = desktop.frontmost_pid()) desktop.enable_ax(*front);
  desktop.focused_element();  // wakes the target's accessibility interface before the copy

  auto& board = *ctx.os.clipboard;
  facts.before = clipboard_snapshot(board);
  auto before_count = clipboard_change_count(board);
  desktop.send_cmd_key(platform::kKeyC);
  bool copied = wait_for_copy(*ctx.clock, board, before_count);
  if (copied) facts.copied_text = clipboard_read_text(board).value_or("");

  auto trimmed = trim_ascii(facts.copied_text);
  bool has_selection = !trimmed.empty();
  facts.replaceable = replaceable_with_retries(*ctx.clock, desktop);

  auto t = Clock::now();
  std::optional<CapturedRange> range;
  if (has_selection) {
    facts.selection = desktop.selection_rect();
    range = captured_range(desktop, target);
  }
  auto selection_rect_ms = elapsed_ms(t);

  if (copied) clipboard_restore(board, facts.before);

  log.log_line(std::string("trigger: has_selection=") + yes_no(has_selection) +
               " selection_len=" + std::to_string(trimmed.size()) + " copied=" + yes_no(copied) +
               " replaceable=" + yes_no(facts.replaceable));
  if (!facts.replaceable) log.log_line("trigger: not editable — " + desktop.not_editable_reason());

  ctx.source_pid.set(target.pid);
  ctx.source_range.set(std::move(range));
  auto settings = ctx.settings.get();
  facts.theme = settings.theme;
  facts.app_lang = settings.app_lang;
  facts.action_config = settings.action_config;
  facts.prefer_local = settings.prefer_local;
  facts.update_version = ctx.pending_update.get();

  t = Clock::now();
  facts.monitor = desktop.monitor_rect();
  auto monitor_rect_ms = elapsed_ms(t);
  t = Clock::now();
  facts.api_token = token::load(ctx.os).value_or("");
  auto keychain_ms = elapsed_ms(t);
  if (monitor_rect_ms + keychain_ms + selection_rect_ms > kSlowPrepMs) {
    log.log_line("trigger: slow prep — monitor_rect=" + std::to_string(monitor_rect_ms) +
                 "ms sealed_file=" + std::to_string(keychain_ms) + "ms selection_rect=" +
                 std::to_string(selection_rect_ms) + "ms");
  }

  facts.device_id = ctx.device_id;
  facts.backend_url = ctx.backend_url;
  facts.api_key = ctx.api_key;
  auto payload = build_capture_payload(facts);

  if (!shell.has_window("popover")) {
    log.log_line("trigger: popover window not found");
    return;
  }
  t = Clock::now();
  shell.show_window("popover", true);
  auto show_ms = elapsed_ms(t);
  ctx.popover_open->store(true);
  shell.emit_all("tolvane-open", payload);
  if (show_ms > kSlowPrepMs) {
    log.log_line("trigger: popover shown (show+focus=" + std::to_string(show_ms) + "ms)");
  } else {
    log.log_line("trigger: popover shown");
  }
}

void trigger_unless_capturing(shell::Shell& shell, AppCtx& ctx, Clock::time_point arrived) {
  {
    std::lock_guard lock(capture_mu);
    if (capture_in_flight || (last_capture_end && arrived < *last_capture_end)) {
      ctx.logger.log_line("trigger: ignored — a capture is already in flight");
      return;
    }
    capture_in_flight = true;
  }
  struct Finish {
    ~Finish() {
      std::lock_guard lock(capture_mu);
      capture_in_flight = false;
      last_capture_end = Clock::now();
    }
  } finish;
  on_trigger(shell, ctx);
}

}  // namespace hotkey

void run_trigger(shell::Shell& shell, AppCtx& ctx) { hotkey::trigger_unless_capturing(shell, ctx); }
