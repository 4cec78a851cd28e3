#include "selection/trigger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "fake_desktop.h"
#include "fake_shell.h"
#include "fake_time.h"
#include "temp_home.h"
#include "credentials/token.h"

namespace {

struct TriggerFixture : ::testing::Test {
  TempHome home;
  FakeClipboard board;
  FakeDesktop desktop;
  FakeShell shell;
  AppCtx ctx;
  std::string selection = "hello world";

  void SetUp() override {
    shell::WindowOptions popover;
    popover.label = "popover";
    popover.visible = false;
    shell.create_window(popover);
    ctx.device_id = "dev-1";
    ctx.backend_url = "https://api.example";
    ctx.api_key = "key-1";
    ctx.os.clipboard = borrowed(board);
    ctx.os.desktop = borrowed(desktop);
    board.text = "before";
    // The focused application copies its selection when it gets Ctrl+C.
    desktop.on_key = [this](std::uint16_t key) {
      if (key == platform::kKeyC && !selection.empty()) board.write_text(selection);
    };
  }
  nlohmann::json open_payload() {
    auto opened = shell.events_named("tolvane-open");
    return opened.empty() ? nlohmann::json() : opened.back().payload;
  }
  bool logged(const std::string& line) {
    for (const auto& l : ctx.logger.dump())
      if (l.find(line) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST(CapturePayload, HasItsTwentyFiveKeysInOrderWithNulls) {
  CaptureFacts facts;
  facts.copied_text = "  x ";
  facts.before.held = ClipboardSnapshot::Image{{{}, 70000, 70000}};
  facts.action_config = {{"pinned", {"a"}}};
  auto p = build_capture_payload(facts);
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"selectedText", "clipboardText", "clipboardImage", "clipboardImagePixels",
                                             "hasSelection", "deviceId", "backendUrl", "apiKey", "apiToken",
                                             "replaceable", "updateVersion", "theme", "appLang", "actionConfig",
                                             "preferLocal", "monX", "monY", "monW", "monH", "curX", "curY", "selX",
                                             "selY", "selW", "selH"}));
  EXPECT_EQ(p["selectedText"], "  x ");  // untrimmed
  EXPECT_EQ(p["clipboardImage"], true);
  EXPECT_EQ(p["clipboardImagePixels"].get<std::uint64_t>(), 4'900'000'000ULL);  // beyond 32 bits
  EXPECT_TRUE(p["updateVersion"].is_null());
  EXPECT_EQ(p["monW"], 0);
  EXPECT_TRUE(p["curX"].is_null());
  EXPECT_TRUE(p["selH"].is_null());
}

TEST_F(TriggerFixture, CapturesRestoresAndOpensThePopover) {
  ctx.pending_update.set("0.7.0");
  ASSERT_TRUE(token::save(*ctx.token_cache, "tok-1"));
  ctx.settings.with([](Settings& s) { s.theme = "light"; });
  hotkey::on_trigger(shell, ctx);

  auto p = open_payload();
  ASSERT_FALSE(p.is_null());
  EXPECT_EQ(p["selectedText"], "hello world");
  EXPECT_EQ(p["clipboardText"], "before");
  EXPECT_EQ(p["hasSelection"], true);
  EXPECT_EQ(p["deviceId"], "dev-1");
  EXPECT_EQ(p["apiToken"], "tok-1");
  EXPECT_EQ(p["updateVersion"], "0.7.0");
  EXPECT_EQ(p["theme"], "light");
  EXPECT_EQ(p["curX"], 10);
  EXPECT_EQ(p["selW"], 3);
  EXPECT_EQ(p["monH"], 800);
  EXPECT_EQ(board.text, "before");
  EXPECT_TRUE(ctx.popover_open->load());
  EXPECT_EQ(ctx.source_pid.get(), other_app_pid());
  EXPECT_TRUE(shell.visible.count("popover"));
  EXPECT_TRUE(logged("trigger: has_selection=true selection_len=11 copied=true replaceable=true"));
  EXPECT_TRUE(logged("trigger: popover shown"));
}

// The paste-back puts this range back if the selection has collapsed by then; a range that does
// not show the copied selection, or a capture without one, leaves nothing to put back.
TEST_F(TriggerFixture, KeepsTheSelectedRangeForThePasteBack) {
  hotkey::on_trigger(shell, ctx);
  auto kept = ctx.source_range.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->range, (platform::TextRange{6, 9}));
  EXPECT_TRUE(kept->element);

  desktop.range = platform::TextRange{3, 0};  // the bus sees a caret where the copy found text
  hotkey::on_trigger(shell, ctx);
  EXPECT_FALSE(ctx.source_range.get());

  desktop.range = platform::TextRange{6, 9};
  hotkey::on_trigger(shell, ctx);
  selection.clear();  // nothing copied: no selection, whatever the bus says
  hotkey::on_trigger(shell, ctx);
  EXPECT_FALSE(ctx.source_range.get());
}

TEST_F(TriggerFixture, NoSelectionLeavesTheClipboardUntouched) {
  selection.clear();
  desktop.replaceable = false;
  auto count = board.count;
  hotkey::on_trigger(shell, ctx);
  auto p = open_payload();
  EXPECT_EQ(p["selectedText"], "");
  EXPECT_EQ(p["hasSelection"], false);
  EXPECT_TRUE(p["selX"].is_null());
  EXPECT_EQ(p["apiToken"], "");
  EXPECT_EQ(desktop.selection_rect_calls, 0);
  EXPECT_EQ(board.count, count);
  EXPECT_TRUE(logged("copied=false replaceable=false"));
  EXPECT_TRUE(logged("trigger: not editable — app=fake"));
}

TEST_F(TriggerFixture, SpacesOnlyCountAsNoSelectionButAreRestored) {
  selection = "   \n ";
  hotkey::on_trigger(shell, ctx);
  auto p = open_payload();
  EXPECT_EQ(p["selectedText"], "");
  EXPECT_EQ(p["hasSelection"], false);
  EXPECT_EQ(board.text, "before");
  EXPECT_TRUE(logged("has_selection=false selection_len=0 copied=true"));
}

TEST_F(TriggerFixture, ImageClipboardIsReportedAndPutBack) {
  board.text.reset();
  platform::RawImage image{std::vector<std::uint8_t>(4 * 6, 7), 3, 2};
  board.image = image;
  hotkey::on_trigger(shell, ctx);
  auto p = open_payload();
  EXPECT_EQ(p["clipboardImage"], true);
  EXPECT_EQ(p["clipboardImagePixels"], 6);
  EXPECT_EQ(p["clipboardText"], "");
  EXPECT_EQ(board.image, image);
}

TEST_F(TriggerFixture, LateCopyCountsUntilHalfASecond) {
  for (auto [delay_ms, copied] : {std::pair{450, true}, std::pair{520, false}}) {
    auto time = std::make_shared<FakeTime>();
    ctx.os.clock = time;
    board.write_text("before");
    // The application copies `delay_ms` after Ctrl+C.
    desktop.on_key = [this, time, delay = std::chrono::milliseconds(delay_ms)](std::uint16_t) {
      time->schedule(delay, [this] { board.write_text("slow"); });
    };
    hotkey::on_trigger(shell, ctx);
    EXPECT_EQ(open_payload()["selectedText"], copied ? "slow" : "") << delay_ms;
  }
}

TEST_F(TriggerFixture, IgnoredDuringAnUpdateInstallAndWhenItselfFocused) {
  ctx.update_installing->store(true);
  hotkey::on_trigger(shell, ctx);
  EXPECT_TRUE(logged("trigger: ignored — an update install is in flight"));
  EXPECT_TRUE(desktop.keys.empty());

  ctx.update_installing->store(false);
  ctx.popover_open->store(true);
  desktop.front = static_cast<std::int32_t>(::getpid());
  hotkey::on_trigger(shell, ctx);
  EXPECT_TRUE(logged("trigger: ignored — Tolvane itself is focused"));
  EXPECT_TRUE(desktop.keys.empty());
  EXPECT_TRUE(shell.events_named("tolvane-open").empty());

  // Popover open but another application focused: that application is captured.
  desktop.front = other_app_pid(2);
  hotkey::on_trigger(shell, ctx);
  EXPECT_EQ(ctx.source_pid.get(), other_app_pid(2));
  EXPECT_EQ(shell.events_named("tolvane-open").size(), 1u);
}

TEST_F(TriggerFixture, MissingPopoverEndsAfterTheCapture) {
  shell.close_window("popover");
  hotkey::on_trigger(shell, ctx);
  EXPECT_TRUE(logged("trigger: popover window not found"));
  EXPECT_TRUE(shell.events_named("tolvane-open").empty());
  EXPECT_FALSE(ctx.popover_open->load());
  EXPECT_EQ(board.text, "before");
  EXPECT_EQ(ctx.source_pid.get(), other_app_pid());
}

// Before the popover page listens, an open sent to it is lost, and a window shown then holds the
// focus with nothing drawn in it: the open waits for the page, and only then is the window shown
// and focused, the open delivered once and the popover said to be shown.
TEST_F(TriggerFixture, AnOpenBeforeThePageListensIsHeldUntilItDoes) {
  shell.pages_load_late = true;
  std::thread trigger([this] {
    hotkey::on_trigger(shell, ctx);
    shell.caller_ended();
  });
  shell.until_waiting();
  EXPECT_TRUE(logged("trigger: the popover page is still loading — the open waits for it"));
  EXPECT_FALSE(shell.is_visible("popover"));
  EXPECT_FALSE(shell.is_window_focused("popover").value_or(true));
  EXPECT_FALSE(ctx.popover_open->load());
  EXPECT_FALSE(logged("trigger: popover shown"));
  EXPECT_EQ(board.text, "before");  // the user's clipboard does not wait for the page

  shell.page_loads("popover", {"tolvane-open"});
  trigger.join();
  EXPECT_EQ(shell.events_named("tolvane-open").size(), 1u);
  EXPECT_EQ(open_payload()["selectedText"], "hello world");
  EXPECT_TRUE(shell.is_visible("popover"));
  EXPECT_TRUE(shell.is_window_focused("popover").value_or(false));
  EXPECT_TRUE(ctx.popover_open->load());
  EXPECT_TRUE(logged("trigger: popover shown"));
}

// A page that never listens (its web process stopped or gone) is said in the log, and no window
// is left holding the focus: the user's keys keep going to the application.
TEST_F(TriggerFixture, APageThatNeverListensIsLoggedAndNothingIsShown) {
  shell.pages_load_late = true;
  shell.page_loads("popover", {"tolvane-hidden"});  // loaded, but not listening to opens
  std::thread trigger([this] {
    hotkey::on_trigger(shell, ctx);
    shell.caller_ended();
  });
  shell.until_waiting();
  shell.give_up_waiting();
  trigger.join();
  EXPECT_TRUE(logged("trigger: the popover page did not load within 30 s — nothing shown"));
  EXPECT_FALSE(logged("trigger: popover shown"));
  EXPECT_FALSE(shell.is_visible("popover"));
  EXPECT_FALSE(shell.is_window_focused("popover").value_or(true));
  EXPECT_FALSE(ctx.popover_open->load());
  EXPECT_TRUE(shell.events_named("tolvane-open").empty());
  EXPECT_EQ(board.text, "before");
}

// A second double tap while a slow application copies must not capture from the popover: whether
// it is handled during the capture or queued until after it, it is ignored.
TEST_F(TriggerFixture, ATriggerArrivingDuringACaptureIsIgnored) {
  std::promise<void> copying, release;
  auto released = release.get_future().share();
  desktop.on_key = [&, released](std::uint16_t key) {
    if (key != platform::kKeyC) return;
    copying.set_value();
    released.wait();
    board.write_text(selection);
  };
  std::thread first([&] { hotkey::trigger_unless_capturing(shell, ctx); });
  copying.get_future().wait();
  auto arrived_during = std::chrono::steady_clock::now();
  hotkey::trigger_unless_capturing(shell, ctx);  // handled while the first is still capturing
  release.set_value();
  first.join();
  hotkey::trigger_unless_capturing(shell, ctx, arrived_during);  // queued behind the first

  std::size_t ignored = 0, captures = 0;
  for (const auto& line : ctx.logger.dump()) {
    ignored += line.find("trigger: ignored — a capture is already in flight") != std::string::npos;
    captures += line.find("trigger: capturing selection") != std::string::npos;
  }
  EXPECT_EQ(ignored, 2u);
  EXPECT_EQ(captures, 1u);
  EXPECT_EQ(shell.events_named("tolvane-open").size(), 1u);

  desktop.on_key = [this](std::uint16_t key) {
    if (key == platform::kKeyC) board.write_text(selection);
  };
  hotkey::trigger_unless_capturing(shell, ctx);  // a later trigger captures again
  EXPECT_EQ(shell.events_named("tolvane-open").size(), 2u);
}

// Ctrl+C in a terminal interrupts its running program: the trigger sends no keys there and takes
// the text selected in it from PRIMARY, as long as the terminal owns that selection.
TEST_F(TriggerFixture, ATerminalGetsNoKeysAndItsPrimarySelectionIsRead) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> owner;  // the process that owns PRIMARY
    std::string selected;               // what the payload should carry
  };
  const Case cases[] = {
      {"the terminal owns PRIMARY", other_app_pid(), "ls -la"},
      {"an owner that names no process", std::nullopt, "ls -la"},
      {"another application owns PRIMARY", other_app_pid(2), ""},
  };
  desktop.terminal = true;
  board.primary = "ls -la";
  for (const auto& c : cases) {
    desktop.primary_owner = c.owner;
    auto count = board.count;
    hotkey::on_trigger(shell, ctx);
    auto p = open_payload();
    EXPECT_TRUE(desktop.keys.empty()) << c.name;
    EXPECT_EQ(p["selectedText"], c.selected) << c.name;
    EXPECT_EQ(p["replaceable"], false) << c.name;
    EXPECT_EQ(p["clipboardText"], "before") << c.name;
    EXPECT_EQ(board.count, count) << c.name << ": the clipboard was written";
    EXPECT_EQ(ctx.source_paste_back.get(), PasteBack::Terminal) << c.name;
    EXPECT_FALSE(ctx.source_range.get()) << c.name;
  }
  EXPECT_TRUE(logged("trigger: not editable — a terminal"));
}

// With Shift still down (a further tap of an impatient user) Ctrl+C would reach the application
// as Ctrl+Shift+C and copy nothing: the chord goes out only once the modifiers are up.
TEST_F(TriggerFixture, TheCopyWaitsForTheModifiersToGoUp) {
  struct Case {
    const char* name;
    int down_at_trigger_ms;  // Shift is held this long from the trigger on (0: up)
    bool pressed_with_chord;  // Shift goes down just as the chord goes out, for 80 ms
    std::size_t chords;
    bool copied;
  };
  const Case cases[] = {
      {"released after 150 ms", 150, false, 1, true},
      {"pressed with the chord: sent again", 0, true, 2, true},
      {"held for two seconds: nothing sent", 2000, false, 0, false},
  };
  for (const auto& c : cases) {
    auto time = std::make_shared<FakeTime>();
    ctx.os.clock = time;
    board.write_text("before");
    desktop.keys.clear();
    bool shift = c.down_at_trigger_ms > 0;
    if (shift) time->schedule(std::chrono::milliseconds(c.down_at_trigger_ms), [&] { shift = false; });
    bool press_next = c.pressed_with_chord;
    desktop.held = [&] { return shift; };
    desktop.on_key = [&](std::uint16_t key) {
      if (key != platform::kKeyC) return;
      if (press_next) {
        press_next = false;
        shift = true;
        time->schedule(std::chrono::milliseconds(80), [&] { shift = false; });
      }
      if (!shift) board.write_text(selection);  // Ctrl+Shift+C copies nothing
    };
    hotkey::on_trigger(shell, ctx);
    EXPECT_EQ(desktop.keys.size(), c.chords) << c.name;
    EXPECT_EQ(open_payload()["selectedText"], c.copied ? "hello world" : "") << c.name;
  }
  EXPECT_TRUE(logged("trigger: a modifier key is still held — no copy sent"));
}

// A copy that failed while the application still shows a selection must not offer the clipboard's
// text as a replacement for it; over a bare caret the clipboard's text may be inserted.
TEST_F(TriggerFixture, AFailedCopyOverAStandingSelectionIsNotReplaceable) {
  selection.clear();  // the application copies nothing
  for (auto [range, replaceable] : {std::pair{platform::TextRange{6, 9}, false}, std::pair{platform::TextRange{3, 0}, true}}) {
    desktop.range = range;
    hotkey::on_trigger(shell, ctx);
    auto p = open_payload();
    EXPECT_EQ(p["hasSelection"], false);
    EXPECT_EQ(p["clipboardText"], "before");
    EXPECT_EQ(p["replaceable"], replaceable) << range.length;
    EXPECT_EQ(ctx.source_paste_back.get(), replaceable ? PasteBack::Allowed : PasteBack::SelectionNotCaptured);
  }
}
