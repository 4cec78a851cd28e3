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
constexpr auto kModifierPatience = milliseconds(1000);
// How long an open waits for a popover page that is still loading: on a machine busy with a
// build the page has been seen to take well over ten seconds after a start, and a popover that
// comes much later than this would take the keys of whatever the user went on to do.
constexpr auto kPageReadyBound = std::chrono::seconds(30);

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

// Times the steps of one capture on the steady clock, whatever clock its waits follow.
class Laps {
 public:
  double lap() {
    auto now = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return ms;
  }

 private:
  Clock::time_point last_ = Clock::now();
};

// The target shows a selection of at least one character now.
bool still_selected(platform::Desktop& desktop, const Target& target) {
  auto element = target.element ? nullptr : desktop.focused_element();
  const auto* shown = target.element ? target.element.get() : element.get();
  if (!shown) return false;
  auto range = desktop.selected_range(*shown);
  return range && range->length > 0;
}

std::mutex phases_mu;
CapturePhases latest_phases;

void record_phases(const CapturePhases& phases) {
  std::lock_guard lock(phases_mu);
  latest_phases = phases;
}

// Waits up to 500 ms for the copy to change the clipboard.
bool wait_for_change(const TimeSource& clock, platform::ClipboardAccess& board, std::uint64_t before) {
  auto deadline = clock.now() + kCopyWait;
  while (clipboard_change_count(board) == before) {
    if (clock.now() >= deadline) return false;
    clock.sleep_for(kPollStep);
  }
  return true;
}

// Then until it has been quiet for 24 ms (at most 220 ms), so that an owner that sets the
// clipboard twice is read once, settled.
void wait_for_settling(const TimeSource& clock, platform::ClipboardAccess& board) {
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
}

// Waits until the user has let go of every modifier key (the Shift of a further tap, say), so
// that the copy chord reaches the application as Ctrl+C and not as another chord; false when
// one is still held after a second.
bool wait_for_modifiers_up(const TimeSource& clock, platform::Desktop& desktop) {
  auto deadline = clock.now() + kModifierPatience;
  while (desktop.modifiers_held()) {
    if (clock.now() >= deadline) return false;
    clock.sleep_for(kPollStep);
  }
  return true;
}

struct Copy {
  bool copied = false;             // the selection was read (the copy changed the clipboard)
  bool clipboard_changed = false;  // the user's clipboard must be put back
  std::string text;
};

// Ctrl+C, sent only with the user's modifier keys up: with Shift still down it arrives as
// Ctrl+Shift+C, which copies nothing in an editor (and opens the inspector in a browser). A key
// pressed just as the chord went out spoils it the same way, so then it is sent once more when
// that key is up again.
Copy copy_with_keys(const AppCtx& ctx, platform::Desktop& desktop, platform::ClipboardAccess& board,
                    CapturePhases& phases, Laps& laps) {
  const auto& clock = *ctx.os.clock;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool up = wait_for_modifiers_up(clock, desktop);
    phases.modifiers += laps.lap();
    if (!up) {
      ctx.logger.log_line("trigger: a modifier key is still held — no copy sent");
      return {};
    }
    auto before = clipboard_change_count(board);
    desktop.send_cmd_key(platform::kKeyC);
    bool crossed = desktop.modifiers_held();
    bool changed = wait_for_change(clock, board, before);
    phases.copy += laps.lap();
    if (changed) {
      wait_for_settling(clock, board);
      phases.settle = laps.lap();
      Copy out{true, true, clipboard_read_text(board).value_or("")};
      phases.read = laps.lap();
      return out;
    }
    if (!crossed) return {};
    ctx.logger.log_line("trigger: a modifier key went down with the copy — copying again once it is up");
  }
  return {};
}

// A terminal gets no keys at all (Ctrl+C would interrupt its running program): the text selected
// in it is the PRIMARY selection, as long as the terminal is the one that owns it.
Copy terminal_selection(platform::Desktop& desktop, platform::ClipboardAccess& board, std::int64_t pid,
                        CapturePhases& phases, Laps& laps) {
  auto owner = desktop.primary_owner_pid();
  Copy out;
  if (!owner || *owner == pid) {
    if (auto text = board.read_primary_text()) out = {true, false, std::move(*text)};
  }
  phases.read = laps.lap();
  return out;
}

// The first try asks the element the capture found; the later ones look the focus up afresh, for
// a toolkit that had not built its accessible tree yet.
bool replaceable_with_retries(const TimeSource& clock, platform::Desktop& desktop, const platform::Element* found) {
  for (int attempt = 0; attempt < kReplaceableTries; ++attempt) {
    if (attempt > 0) clock.sleep_for(kReplaceablePause);
    if (desktop.is_replaceable(attempt == 0 ? found : nullptr)) return true;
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

  CapturePhases phases;
  Laps laps;
  CaptureFacts facts;
  facts.cursor = desktop.cursor_display();
  auto target = focused_target(desktop);
  if (auto front = desktop.frontmost_pid()) desktop.enable_ax(*front);
  // Wakes the target's accessibility interface before the copy; the look-up above did already
  // when it found the element.
  if (!target.element) desktop.focused_element();
  bool terminal = desktop.frontmost_is_terminal(target.element.get());
  phases.target = laps.lap();

  auto& board = *ctx.os.clipboard;
  facts.before = clipboard_snapshot(board);
  phases.snapshot = laps.lap();
  auto copy = terminal ? terminal_selection(desktop, board, target.pid, phases, laps)
                       : copy_with_keys(ctx, desktop, board, phases, laps);
  facts.copied_text = std::move(copy.text);

  auto trimmed = trim_ascii(facts.copied_text);
  bool has_selection = !trimmed.empty();
  auto paste_rule = PasteBack::Allowed;
  if (terminal) {
    paste_rule = PasteBack::Terminal;
  } else {
    facts.replaceable = replaceable_with_retries(*ctx.os.clock, desktop, target.element.get());
    // Offering the clipboard's text to replace a selection that was never read would overwrite
    // what the user selected with something else.
    if (!copy.copied && facts.replaceable && still_selected(desktop, target)) {
      facts.replaceable = false;
      paste_rule = PasteBack::SelectionNotCaptured;
    }
  }
  phases.replaceable = laps.lap();

  auto t = Clock::now();
  std::optional<CapturedRange> range;
  if (has_selection) {
    facts.selection = desktop.selection_rect(target.element.get());
    if (!terminal) range = captured_range(desktop, target);
  }
  auto selection_rect_ms = elapsed_ms(t);
  phases.selection = laps.lap();

  if (copy.clipboard_changed) clipboard_restore(board, facts.before);
  phases.restore = laps.lap();

  log.log_line(std::string("trigger: has_selection=") + yes_no(has_selection) +
               " selection_len=" + std::to_string(trimmed.size()) + " copied=" + yes_no(copy.copied) +
               " replaceable=" + yes_no(facts.replaceable));
  if (terminal) {
    log.log_line("trigger: not editable — a terminal: its selection was read without keys, a result goes to the clipboard");
  } else if (paste_rule == PasteBack::SelectionNotCaptured) {
    log.log_line("trigger: not replaceable — the copy failed while the selection stands; a result goes to the clipboard");
  } else if (!facts.replaceable) {
    log.log_line("trigger: not editable — " + desktop.not_editable_reason());
  }

  ctx.source_pid.set(target.pid);
  ctx.source_range.set(std::move(range));
  ctx.source_paste_back.set(paste_rule);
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
  facts.api_token = token::load(*ctx.token_cache, ctx.os).value_or("");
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
  phases.prepare = laps.lap();

  if (!shell.has_window("popover")) {
    log.log_line("trigger: popover window not found");
    return;
  }
  // An open sent before the page listens is lost, and a window shown before then holds the
  // focus and the user's keys with nothing drawn in it: both wait for the page.
  if (!shell.wait_until_listening("popover", "tolvane-open", milliseconds(0))) {
    log.log_line("trigger: the popover page is still loading — the open waits for it");
    if (!shell.wait_until_listening("popover", "tolvane-open", kPageReadyBound)) {
      log.log_line("trigger: the popover page did not load within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kPageReadyBound).count()) +
                   " s — nothing shown");
      return;
    }
  }
  phases.page = laps.lap();
  t = Clock::now();
  shell.show_window("popover", true);
  auto show_ms = elapsed_ms(t);
  phases.show = laps.lap();
  record_phases(phases);
  ctx.popover_open->store(true);
  shell.emit_all("tolvane-open", payload);
  if (show_ms > kSlowPrepMs) {
    log.log_line("trigger: popover shown (show+focus=" + std::to_string(show_ms) + "ms)");
  } else {
    log.log_line("trigger: popover shown");
  }
}

CapturePhases last_capture_phases() {
  std::lock_guard lock(phases_mu);
  return latest_phases;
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
