#include "selection/paste_back.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fake_desktop.h"
#include "fake_shell.h"
#include "fake_time.h"
#include "platform/atspi_session.h"

using platform::TextRange;

namespace platform {
void PrintTo(const TextRange& r, std::ostream* out) { *out << "{" << r.location << ", " << r.length << "}"; }
}  // namespace platform

namespace {

struct PasteFixture : ::testing::Test {
  FakeClipboard board;
  FakeDesktop desktop;
  std::string pasted_text;  // what the target received through Ctrl+V
  ClipboardSnapshot user{ClipboardSnapshot::Text{"user's clip"}};
  Platform os;

  void SetUp() override {
    os.clipboard = borrowed(board);
    os.desktop = borrowed(desktop);
    desktop.on_key = [this](std::uint16_t key) {
      if (key == platform::kKeyV) pasted_text = board.paste_text().value_or("");
    };
  }
};

// The fakes behind the popover's commands, in one context, with a popover window.
struct CommandFakes {
  FakeClipboard board;
  FakeDesktop desktop;
  FakeShell shell;
  AppCtx ctx;
  CommandFakes() {
    ctx.os.clipboard = borrowed(board);
    ctx.os.desktop = borrowed(desktop);
    shell::WindowOptions popover;
    popover.label = "popover";
    shell.create_window(popover);
  }
};

const std::string never = "target never regained focus — NOT pasting into whatever holds focus; the result is on the clipboard instead";

// Moves a test clock on in small steps until it goes: the time that a paste-back waiting for its
// target sees pass, and that runs what the test scheduled on the clock.
class ClockDriver {
 public:
  explicit ClockDriver(const FakeTime& time)
      : thread_([this, &time] {
          while (!stop_) {
            time.sleep_for(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(Utf16Length, CountsSurrogatePairs) {
  EXPECT_EQ(utf16_length(""), 0);
  EXPECT_EQ(utf16_length("abc"), 3);
  EXPECT_EQ(utf16_length("é✓"), 2);
  EXPECT_EQ(utf16_length("a😀b"), 4);
}

TEST(Utf16Offsets, CodePointsToUnitsAndBack) {
  std::string text = "a😀bc😀d";  // code points: a 😀 b c 😀 d
  EXPECT_EQ(platform::atspi::to_utf16(text, 1, 4), (TextRange{1, 4}));  // 😀bc
  EXPECT_EQ(platform::atspi::to_utf16(text, 6, 6), (TextRange{8, 0}));  // caret at the end
  EXPECT_EQ(platform::atspi::from_utf16(text, {1, 4}), (std::pair<std::int64_t, std::int64_t>{1, 4}));
  EXPECT_EQ(platform::atspi::from_utf16(text, {8, 0}), (std::pair<std::int64_t, std::int64_t>{6, 6}));
}

TEST_F(PasteFixture, InPlaceVerdicts) {
  struct Case {
    const char* name;
    std::function<std::optional<TextRange>(TextRange, const std::string&)> after;
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      {"new text selected", nullptr, "NEW", "replaced in place"},
      {"caret after the new text", [](TextRange r, const std::string&) { return TextRange{r.location + 3, 0}; }, "😀z",
       "replaced in place"},
      {"some other range", [](TextRange, const std::string&) { return TextRange{0, 0}; }, "NEW",
       "replaced in place (unverified)"},
      {"range unreadable afterwards", [](TextRange, const std::string&) { return std::nullopt; }, "NEW",
       "replaced in place (unverified)"},
  };
  for (const auto& c : cases) {
    desktop.range = TextRange{6, 9};
    desktop.range_after_set = c.after;
    EXPECT_EQ(paste_back(os, other_app_pid(), c.text, user), c.result) << c.name;
  }
  EXPECT_TRUE(desktop.keys.empty());
  EXPECT_FALSE(board.text);  // the clipboard was never touched

  desktop.activates = false;
  desktop.front = 1;
  desktop.range_after_set = nullptr;
  desktop.range = TextRange{6, 9};
  EXPECT_EQ(paste_back(os, other_app_pid(), "NEW", user), "replaced in place; focus stayed elsewhere");
}

TEST_F(PasteFixture, UnchangedRangeFallsBackToPasteAndRestoresTheClipboard) {
  desktop.range_after_set = [](TextRange r, const std::string&) { return r; };
  EXPECT_EQ(paste_back(os, other_app_pid(), "NEW", user), "pasted");
  EXPECT_EQ(pasted_text, "NEW");
  EXPECT_EQ(board.text, "user's clip");
}

// An editor undoes a paste in one step but an in-place insert and delete in two.
TEST_F(PasteFixture, AMultiLineEditorGetsAPasteNotAnInPlaceEdit) {
  desktop.multi_line = true;
  EXPECT_EQ(paste_back(os, other_app_pid(), "NEW", user), "pasted");
  EXPECT_TRUE(desktop.set_texts.empty());
  EXPECT_EQ(pasted_text, "NEW");
  EXPECT_EQ(board.text, "user's clip");
}

TEST_F(PasteFixture, ClipboardRewrittenDuringThePasteIsLeftAlone) {
  desktop.settable = false;
  desktop.on_key = [this](std::uint16_t) { board.write_text("manager's copy"); };
  EXPECT_EQ(paste_back(os, other_app_pid(), "NEW", user), "pasted");
  EXPECT_EQ(board.text, "manager's copy");
}

// A busy target asks for the pasted text long after Ctrl+V, or never: the user's clipboard comes
// back only once the target has taken the result, and not when anything else took the clipboard.
TEST_F(PasteFixture, TheUsersClipboardComesBackOnlyAfterTheTargetTookTheResult) {
  struct Case {
    const char* name;
    std::function<void()> two_seconds_after_the_key;
    std::string result;
    std::string target_got;
    std::string clipboard_after;
    std::uint64_t owner_changes;  // the result's write, and whatever came after it
  };
  const std::string not_taken =
      "target never took the pasted text within 5 s — NOT putting the former clipboard back; the result is on the "
      "clipboard";
  const Case cases[] = {
      {"the target takes it late", [this] { pasted_text = board.paste_text().value_or(""); }, "pasted", "NEW",
       "user's clip", 2},
      {"the target never takes it", nullptr, not_taken, "", "NEW", 1},
      {"someone else copies meanwhile", [this] { board.write_text("copied meanwhile"); }, "pasted", "",
       "copied meanwhile", 2},
  };
  FakeTime time;
  os.clock = borrowed(time);
  desktop.settable = false;
  for (const auto& c : cases) {
    pasted_text.clear();
    desktop.on_key = [&](std::uint16_t key) {
      if (key == platform::kKeyV && c.two_seconds_after_the_key)
        time.schedule(std::chrono::seconds(2), c.two_seconds_after_the_key);
    };
    auto before = board.change_count();
    std::string result;
    {
      ClockDriver driver(time);
      result = paste_back(os, other_app_pid(), "NEW", user);
    }
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(pasted_text, c.target_got) << c.name;
    EXPECT_EQ(board.text, c.clipboard_after) << c.name;
    EXPECT_EQ(board.change_count() - before, c.owner_changes) << c.name;
  }
}

TEST_F(PasteFixture, RefusesToPasteIntoAnotherApplication) {
  desktop.settable = false;
  desktop.activates = false;
  desktop.front = other_app_pid(2);
  EXPECT_EQ(paste_back(os, other_app_pid(), "NEW", user), never);
  EXPECT_EQ(board.text, "NEW");
  EXPECT_TRUE(desktop.keys.empty());
}

TEST_F(PasteFixture, CollapsedSelectionIsPutBackOrRefused) {
  desktop.settable = false;
  desktop.on_activate = [this] { desktop.range = TextRange{15, 0}; };
  EXPECT_EQ(paste_back(os, other_app_pid(), "NEW", user), "pasted");  // the range was restored first
  EXPECT_EQ(pasted_text, "NEW");

  desktop.range = TextRange{6, 9};
  desktop.range_restorable = false;
  pasted_text.clear();
  EXPECT_EQ(paste_back(os, other_app_pid(), "NEW", user),
            "the selection collapsed on refocus and could not be restored — NOT pasting (that would append); the "
            "result is on the clipboard");
  EXPECT_EQ(pasted_text, "");
  EXPECT_EQ(board.text, "NEW");
}

// The trigger read "{6, 9}" in element 1; by the time the result comes back the selection may have
// collapsed to a caret (a click, an editor dropping it on losing the focus).
TEST_F(PasteFixture, TheCapturedRangeIsPutBackBeforeTheResultGoesIn) {
  struct Case {
    const char* name;
    bool editor;                  // a multi-line editor: the result goes by paste
    TextRange at_apply;           // the element's selection when the result arrives
    bool restorable;
    int focused;                  // the element that has the focus after the refocus
    std::string result;
  };
  const std::string collapsed =
      "the selection collapsed on refocus and could not be restored — NOT pasting (that would append); the result is "
      "on the clipboard";
  const TextRange caret{15, 0}, selected{6, 9};
  const Case cases[] = {
      {"collapsed, restored, in place", false, caret, true, 1, "replaced in place"},
      {"collapsed, restored, pasted", true, caret, true, 1, "pasted"},
      {"unchanged, in place", false, selected, false, 1, "replaced in place"},
      {"unchanged, pasted", true, selected, false, 1, "pasted"},
      {"collapsed for good, in place", false, caret, false, 1, collapsed},
      {"collapsed for good, pasted", true, caret, false, 1, collapsed},
      {"another field focused, pasted", true, selected, true, 2, collapsed},
  };
  const std::optional<CapturedRange> captured = CapturedRange{std::make_shared<FakeElement>(1), selected};
  std::optional<TextRange> range_at_paste;
  desktop.on_key = [&](std::uint16_t key) {
    if (key != platform::kKeyV) return;
    pasted_text = board.paste_text().value_or("");
    range_at_paste = desktop.range;
  };
  for (const auto& c : cases) {
    desktop.multi_line = c.editor;
    desktop.range = c.at_apply;
    desktop.range_restorable = c.restorable;
    desktop.element_id = c.focused;
    desktop.set_texts.clear();
    desktop.keys.clear();
    board.text.reset();
    pasted_text.clear();
    range_at_paste.reset();

    EXPECT_EQ(paste_back(os, other_app_pid(), "NEW", user, captured), c.result) << c.name;
    if (c.result == "replaced in place") {
      EXPECT_EQ(desktop.set_texts, std::vector<std::string>{"NEW"}) << c.name;
      EXPECT_EQ(desktop.range, (TextRange{6, 3})) << c.name << ": the new text stands where the selection was";
      EXPECT_TRUE(desktop.keys.empty()) << c.name;
    } else if (c.result == "pasted") {
      EXPECT_EQ(pasted_text, "NEW") << c.name;
      EXPECT_EQ(range_at_paste, selected) << c.name << ": Ctrl+V went over the caret";
      EXPECT_EQ(board.text, "user's clip") << c.name;
    } else {
      EXPECT_TRUE(desktop.set_texts.empty()) << c.name;
      EXPECT_TRUE(desktop.keys.empty()) << c.name;
      EXPECT_EQ(board.text, "NEW") << c.name;
    }
  }
}

TEST_F(PasteFixture, NoTargetPastesIntoWhateverHasTheFocus) {
  EXPECT_EQ(paste_back(os, 0, "NEW", user), "pasted");
  EXPECT_TRUE(desktop.activations.empty());
  EXPECT_EQ(pasted_text, "NEW");
}

TEST(PopoverClose, DismissClipboardResultAndHide) {
  CommandFakes f;
  auto& [board, desktop, shell, ctx] = f;
  ctx.source_pid.set(::getpid());
  ctx.popover_open->store(true);

  dismiss(shell, ctx, true);  // ourselves as the target: nothing is activated
  EXPECT_FALSE(ctx.popover_open->load());
  EXPECT_FALSE(shell.visible.count("popover"));
  EXPECT_EQ(shell.events_named("tolvane-hidden").size(), 1u);
  EXPECT_EQ(shell.events_named("tolvane-hidden")[0].target, "popover");

  set_clipboard_result(shell, ctx, "result");
  EXPECT_EQ(board.text, "result");

  ctx.popover_open->store(true);
  shell.show_window("popover", true);
  ctx.signing_in->store(true);
  hide_popover(shell, ctx, "Escape");
  EXPECT_TRUE(ctx.popover_open->load());
  EXPECT_TRUE(shell.visible.count("popover"));
  ctx.signing_in->store(false);
  hide_popover(shell, ctx, "Escape");
  EXPECT_FALSE(ctx.popover_open->load());

  std::lock_guard l(desktop.mu);  // focus is never handed back to ourselves: no thread was started
  EXPECT_TRUE(desktop.activations.empty());
}

// A capture from a terminal, or one whose copy failed over a standing selection, must not be
// pasted into its application: the result goes to the clipboard and the focus goes back.
TEST(ApplyRefused, KeepsTheResultOnTheClipboard) {
  const std::pair<PasteBack, const char*> cases[] = {
      {PasteBack::Terminal, "apply: the target is a terminal — NOT pasting"},
      {PasteBack::SelectionNotCaptured, "apply: the target's selection was never copied — NOT pasting over it"},
  };
  for (const auto& [rule, line] : cases) {
    CommandFakes f;
    auto& [board, desktop, shell, ctx] = f;
    ctx.source_pid.set(::getpid());  // no focus hand-back thread outlives the fakes
    ctx.source_paste_back.set(rule);
    board.text = "user's clip";

    apply(shell, ctx, "RESULT\n");
    EXPECT_EQ(board.text, "RESULT\n") << line;
    std::lock_guard l(desktop.mu);
    EXPECT_TRUE(desktop.keys.empty()) << line;
    EXPECT_TRUE(desktop.set_texts.empty()) << line;
    auto log = ctx.logger.dump();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; }))
        << line;
  }
}
