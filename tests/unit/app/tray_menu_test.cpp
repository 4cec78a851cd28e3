/*
 * Drives the tray menu against a FakeShell and a fresh AppCtx and reads the results back from what
 * those two recorded. Menus come either straight from build_tray_menu or through
 * cmd_set_tester_mode, which installs them in the shell; a click is played by passing an entry's
 * id to on_tray_menu_event. Building a window and opening a link happen on other threads, so those
 * tests poll with eventually before they look at the outcome. The context's log shows which
 * changes and failures were reported.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "app/command_bodies.h"
#include "app/commands.h"
#include "eventually.h"
#include "fake_shell.h"

namespace {

std::vector<std::string> labels(const std::vector<shell::MenuItem>& items) {
  std::vector<std::string> out;
  // Separators have no label to compare, so dashes stand in for them and keep their position
  // visible in the expected lists.
  for (const auto& item : items) out.push_back(item.separator ? "---" : item.label);
  return out;
}

bool log_has(const AppCtx& ctx, const std::string& text) {
  for (const auto& line : ctx.logger.dump())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Windows are built on a thread of their own; waits for the fake to see it.
bool wait_for_window(FakeShell& shell, const std::string& label) {
  return eventually([&] { return shell.has_window(label); }, std::chrono::seconds(5));
}

}  // namespace

TEST(TrayMenu, EntriesInOrderWithAndWithoutTestingEntries) {
  AppCtx ctx;
  const std::string version = std::string("Tolvane v") + build::version;
  EXPECT_EQ(labels(build_tray_menu(ctx, false)),
            (std::vector<std::string>{version, "Open", "Manage actions\u2026", "Send feedback\u2026", "Settings\u2026",
                                      "Check for updates\u2026", "---", "Quit Tolvane"}));
  auto tester = build_tray_menu(ctx, true);
  EXPECT_EQ(labels(tester),
            (std::vector<std::string>{version, "Open", "Manage actions\u2026", "Send feedback\u2026", "Settings\u2026",
                                      "Open diagnostics\u2026", "Check for updates\u2026", "---",
                                      "Kill hotkey hook (test recovery)", "Quit Tolvane"}));
  std::vector<std::string> ids;
  for (const auto& item : tester) ids.push_back(item.id);
  // The separator and the quit entry carry empty ids; quitting is marked by the quit flag instead.
  // The other ids are the strings that on_tray_menu_event receives, so renaming one means changing
  // both sides.
  EXPECT_EQ(ids, (std::vector<std::string>{"version", "trigger", "actions", "feedback", "settings", "diag", "update", "",
                                           "killhook", ""}));
  EXPECT_FALSE(tester.front().enabled);
  EXPECT_TRUE(tester.back().quit);
  // Leaves out the first entry, the disabled version line, and the last, which was checked for
  // quit above. The separator is included and counts as enabled.
  for (std::size_t i = 1; i + 1 < tester.size(); ++i) EXPECT_TRUE(tester[i].enabled) << tester[i].label;
  // Building the menu also records the id of its update entry in the context.
  EXPECT_EQ(ctx.update_item.get(), std::optional<std::string>("update"));
}

TEST(TrayMenu, PendingUpdateLabelsTheUpdateEntryOfARebuiltMenu) {
  FakeShell shell;
  AppCtx ctx;
  // Set before tester mode changes, because the label is chosen while the menu is being built.
  // Turning the mode on is what causes the build here.
  ctx.pending_update.set("0.7.0");
  ASSERT_TRUE(cmd_set_tester_mode(shell, ctx, true).ok());
  auto found = std::find_if(shell.tray_items.begin(), shell.tray_items.end(), [](auto& i) { return i.id == "update"; });
  ASSERT_NE(found, shell.tray_items.end());
  EXPECT_EQ(found->label, "Install update v0.7.0 (restarts Tolvane)");
}

TEST(TrayMenu, TesterModeRebuildsOnlyOnAChange) {
  FakeShell shell;
  AppCtx ctx;
  // Already off at start: nothing logged, no menu installed.
  ASSERT_TRUE(cmd_set_tester_mode(shell, ctx, false).ok());
  EXPECT_TRUE(shell.tray_items.empty());
  EXPECT_TRUE(ctx.logger.dump().empty());

  ASSERT_TRUE(cmd_set_tester_mode(shell, ctx, true).ok());
  EXPECT_TRUE(ctx.tester_mode->load());
  EXPECT_EQ(shell.tray_items.size(), 10u);
  EXPECT_TRUE(log_has(ctx, "tray: testing entries shown"));
  ASSERT_TRUE(shell.tray_handler);

  // Emptied by hand so that a rebuild would show up as a filled list. Together with the unchanged
  // number of log lines, this proves that repeating the current mode does nothing.
  shell.tray_items.clear();
  auto lines = ctx.logger.dump().size();
  ASSERT_TRUE(cmd_set_tester_mode(shell, ctx, true).ok());
  EXPECT_TRUE(shell.tray_items.empty());
  EXPECT_EQ(ctx.logger.dump().size(), lines);

  ASSERT_TRUE(cmd_set_tester_mode(shell, ctx, false).ok());
  EXPECT_EQ(shell.tray_items.size(), 8u);
  EXPECT_TRUE(log_has(ctx, "tray: testing entries hidden"));
}

TEST(TrayMenu, AuxiliaryWindowsAreBuiltOnceThenBroughtForward) {
  struct Case {
    std::string id, label, page, title;
    int width, height;
    bool resizable;
  };
  for (const Case& c : {Case{"feedback", "feedback", "feedback.html", "Tolvane \u2014 send feedback", 460, 430, false},
                        Case{"diag", "diagnostics", "diag.html", "Tolvane diagnostics", 580, 460, true}}) {
    FakeShell shell;
    AppCtx ctx;
    on_tray_menu_event(shell, ctx, c.id);
    ASSERT_TRUE(wait_for_window(shell, c.label)) << c.id;
    // A copy, so the later change to the stored title does not affect it.
    auto options = shell.windows.at(c.label);
    EXPECT_EQ(options.page, c.page);
    EXPECT_EQ(options.title, c.title);
    EXPECT_EQ(options.width, c.width);
    EXPECT_EQ(options.height, c.height);
    EXPECT_EQ(options.resizable, c.resizable);
    EXPECT_FALSE(options.x.has_value());

    // A hidden but existing window is shown again rather than built a second time.
    shell.hide_window(c.label);
    // The changed title serves as a marker: building the window again would put the real title
    // back. Visibility is checked without waiting, so an existing window has to be shown before
    // the event call returns.
    shell.windows[c.label].title = "kept";
    on_tray_menu_event(shell, ctx, c.id);
    EXPECT_TRUE(shell.visible.count(c.label)) << c.id;
    EXPECT_EQ(shell.windows.at(c.label).title, "kept");
  }
}

TEST(TrayMenu, ManageActionsOpensTheInstalledSectionAndLogsFailure) {
  FakeShell shell;
  AppCtx ctx;
  std::vector<std::string> opened;
  std::optional<std::string> failure;
  std::mutex mu;
  ctx.os.open_url = [&](const std::string& url) -> Result<> {
    // The lock is held from recording the URL until the failure has been read. Once the count
    // reaches 1, the first call has therefore already passed its check, and setting the failure
    // afterwards can affect only the second.
    std::lock_guard lock(mu);
    opened.push_back(url);
    if (failure) return fail(*failure);
    return {};
  };
  auto opened_count = [&] {
    std::lock_guard lock(mu);
    return opened.size();
  };
  // The opener runs on a thread of its own: the menu's main thread does not wait for its verdict.
  on_tray_menu_event(shell, ctx, "actions");
  ASSERT_TRUE(eventually([&] { return opened_count() == 1; }, std::chrono::seconds(30)));
  {
    std::lock_guard lock(mu);
    failure = "no browser";
  }
  on_tray_menu_event(shell, ctx, "actions");
  ASSERT_TRUE(eventually([&] { return !ctx.logger.dump().empty(); }, std::chrono::seconds(30)));

  // Read without the lock: the log line awaited above is written after the second opener call has
  // returned. The failed attempt must have used the same address as the successful one.
  EXPECT_EQ(opened, (std::vector<std::string>(2, dashboard_url(std::string("installed")))));
  auto lines = ctx.logger.dump();
  // Two clicks but one line: the successful opening logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tray: open dashboard failed (no browser)"), std::string::npos);
}

TEST(TrayMenu, SettingsSignalsThePopoverPage) {
  FakeShell shell;
  AppCtx ctx;
  // Puts the popover in its open state first; the click must then send exactly one event to its
  // page, with a null payload.
  ctx.popover_open->store(true);
  on_tray_menu_event(shell, ctx, "settings");
  auto events = shell.events_named("tolvane-show-settings");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "popover");
  EXPECT_TRUE(events[0].payload.is_null());
}
