// The update flow against a real HTTP feed: announcing a found version, clearing it, installing
// a signed package over a program in a temporary folder, and every way an install must fail
// with the installed program untouched.
#include "app/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/command_bodies.h"
#include "app/tray_menu.h"
#include "fake_backend.h"
#include "eventually.h"
#include "fake_shell.h"
#include "fake_time.h"
#include "file_bytes.h"
#include "temp_dir.h"
#include "update_signing.h"

namespace {

using namespace std::chrono_literals;

// Finds the text anywhere in a line, so a check can leave out the end of a message, such as a
// system error.
bool log_has(const AppCtx& ctx, const std::string& text) {
  for (const auto& line : ctx.logger.dump())
    if (line.find(text) != std::string::npos) return true;
  return false;
}


// A complete update setting: a feed and a package served over HTTP, a key pair made for the test,
// an "installed" program in a temporary folder and a tray menu on the fake shell. The routes read
// version, package, signature, mode and feed_status at request time, so a test sets them before it
// calls the updater.
struct SelfUpdate : testing::Test {
  update_signing::KeyPair key = update_signing::generate();
  fake::Backend backend;
  FakeShell shell;
  AppCtx ctx;
  TempDir dir;
  std::filesystem::path program = dir.path / "tolvane";

  // What the feed does; changed by each test before it acts.
  std::atomic<int> feed_status{200};
  // One patch above the 0.6.4 that configure() declares as current, so by default the feed offers
  // an update.
  std::string version = "0.6.5";
  std::string package = update_signing::package("#!the new program\n");
  // Initialised from key and package, so those two have to stay declared above it.
  std::string signature = update_signing::sign(key, package);
  std::string mode = "good";  // "good", "truncated", "hang", "status"
  // A hanging download goes on until this is set (or a minute has passed).
  std::atomic<bool> hang_released{false};
  // Counts calls of the relaunch hook; atomic because an install may run on a background thread.
  std::atomic<int> relaunches{0};

  void SetUp() override {
    backend.server().Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.status = feed_status;
      // Any status but 200 goes out without a body, as a 204 for "no update" or a 500 for a broken
      // feed.
      if (feed_status != 200) return;
      nlohmann::json entry = {{"url", backend.url() + "/pkg.tar.gz"}, {"signature", signature}};
      res.set_content(nlohmann::json{{"version", version}, {"platforms", {{"linux-x86_64-tar.gz", entry}}}}.dump(),
                      "application/json");
    });
    backend.server().Get("/slow.json", [](const httplib::Request&, httplib::Response&) { std::this_thread::sleep_for(1s); });
    backend.server().Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      if (mode == "status") {
        res.status = 404;
        return;
      }
      // A further mode: the answer points to another address, and the tests expect the download to
      // stop at the 302 instead of following it.
      if (mode == "redirect") {
        res.set_redirect("http://127.0.0.2:1/pkg.tar.gz");
        return;
      }
      if (mode == "truncated") {
        // Announces the full size but sends only half of it; returning false at the next offset
        // ends the body early.
        res.set_content_provider(package.size(), "application/octet-stream", [this](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;
          sink.write(package.data(), package.size() / 2);
          return true;
        });
        return;
      }
      if (mode == "hang") {
        res.set_content_provider(package.size(), "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
          // Sends nothing and keeps the connection open, for at most 3000 rounds of 20 ms, which
          // is one minute. It ends sooner if the client goes away or the test releases it.
          for (int i = 0; i < 3000 && sink.is_writable() && !hang_released; ++i) std::this_thread::sleep_for(20ms);
          return false;
        });
        return;
      }
      res.set_content(package, "application/octet-stream");
    });
    backend.start();
    write_bytes(program, "#!the old program\n");
    ::chmod(program.c_str(), 0755);
    configure(900s);
    install_tray_menu(shell, ctx, build_tray_menu(ctx, false));
  }

  // Builds a new configuration and swaps it in as a whole. It is shared as const, so code still
  // holding the previous one keeps a consistent view.
  void configure(std::chrono::milliseconds install_limit) {
    SelfUpdateConfig config;
    config.updater.endpoint = backend.url() + "/updates/latest.json";
    config.updater.public_key = update_signing::public_key_text(key);
    config.updater.current_version = "0.6.4";
    config.install_limit = install_limit;
    config.executable = program;
    // Returning a text means that the relaunch failed. The test process therefore goes on, and the
    // code after a failed relaunch runs as well.
    config.relaunch = [this] {
      ++relaunches;
      return std::string("exec refused in the test");
    };
    ctx.self_update.set(std::make_shared<const SelfUpdateConfig>(std::move(config)));
  }

  std::string update_label() {
    // The shell's lock is needed because a background check or install may relabel the tray at the
    // same time.
    std::lock_guard l(shell.mu);
    for (const auto& item : shell.tray_items)
      if (item.id == "update") return item.label;
    return "";
  }
  std::string tooltip() {
    std::lock_guard l(shell.mu);
    return shell.tray_tooltip;
  }
};

}  // namespace

TEST_F(SelfUpdate, FoundVersionIsAnnouncedOnceAndA204ClearsIt) {
  auto found = updater_check(ctx);
  // Checking only reports the version; the label, tooltip and pending version change in
  // mark_update_available.
  ASSERT_EQ(found.kind, UpdateCheck::Kind::found);
  EXPECT_EQ(found.version, "0.6.5");
  EXPECT_TRUE(log_has(ctx, "updater: 0.6.5 available"));
  auto request = backend.requests_to("/updates/latest.json").back();
  EXPECT_EQ(request.headers.find("accept")->second, "application/json");
  EXPECT_EQ(request.headers.find("user-agent")->second, "tolvane-updater/0.6.4");

  mark_update_available(shell, ctx, found.version);
  EXPECT_EQ(update_label(), "Install update v0.6.5 (restarts Tolvane)");
  EXPECT_EQ(tooltip(), "Tolvane \u2014 update v0.6.5 available");
  EXPECT_EQ(ctx.pending_update.get(), std::optional<std::string>("0.6.5"));
  // The same version again relabels nothing.
  shell.set_tray_item_label("update", "marker");
  mark_update_available(shell, ctx, "0.6.5");
  EXPECT_EQ(update_label(), "marker");
  // A rebuilt menu (a tester switch) keeps the pending label.
  EXPECT_EQ(cmd_set_tester_mode(shell, ctx, true).ok(), true);
  EXPECT_EQ(update_label(), "Install update v0.6.5 (restarts Tolvane)");

  // A check from the tray that finds nothing keeps the pending version; the loop's clears it.
  feed_status = 204;
  check_update_from_tray(shell, ctx);
  EXPECT_TRUE(log_has(ctx, "updater: checked from the tray — already on the latest version"));
  EXPECT_EQ(ctx.pending_update.get(), std::optional<std::string>("0.6.5"));
  // updater_check leaves the pending version alone too; it takes clear_update_available to restore
  // the label and tooltip and to empty it.
  EXPECT_EQ(updater_check(ctx).kind, UpdateCheck::Kind::up_to_date);
  clear_update_available(shell, ctx);
  EXPECT_EQ(update_label(), "Check for updates\u2026");
  EXPECT_EQ(tooltip(), "Tolvane");
  EXPECT_EQ(ctx.pending_update.get(), std::nullopt);
}

TEST_F(SelfUpdate, OlderOrEqualVersionsAndBadFeedsFindNothing) {
  // The same version, an older one, and one that is not a valid version number because of the "!".
  for (const char* v : {"0.6.4", "0.6.3", "0.6.5-rc.1x!"}) {
    version = v;
    EXPECT_NE(updater_check(ctx).kind, UpdateCheck::Kind::found) << v;
  }
  feed_status = 500;
  EXPECT_EQ(updater_check(ctx).kind, UpdateCheck::Kind::failed);
  EXPECT_TRUE(log_has(ctx, "updater: check failed: the update feed answered with status 500"));
  // A feed that does not answer within the request limit fails the check.
  SelfUpdateConfig slow;
  slow.updater.endpoint = backend.url() + "/slow.json";
  slow.updater.public_key = update_signing::public_key_text(key);
  slow.updater.current_version = "0.6.4";
  // The slow route sleeps for one second, well past this limit.
  slow.updater.timeout = 300ms;
  ctx.self_update.set(std::make_shared<const SelfUpdateConfig>(slow));
  EXPECT_EQ(updater_check(ctx).kind, UpdateCheck::Kind::failed);
  EXPECT_TRUE(log_has(ctx, "updater: check failed: Operation timed out"));
  // Without a key the updater declares itself unavailable, a different message from a check that
  // was tried and failed.
  SelfUpdateConfig no_key;
  no_key.updater.endpoint = backend.url() + "/updates/latest.json";
  ctx.self_update.set(std::make_shared<const SelfUpdateConfig>(no_key));
  EXPECT_EQ(updater_check(ctx).kind, UpdateCheck::Kind::failed);
  EXPECT_TRUE(log_has(ctx, "updater: unavailable: no update signing key is configured"));
}

TEST_F(SelfUpdate, InstallReplacesTheProgramKeepingItsModeAndRelaunches) {
  install_update(shell, ctx);
  EXPECT_TRUE(log_has(ctx, "updater: downloading 0.6.5"));
  EXPECT_TRUE(log_has(ctx, "updater: installing 0.6.5 — Tolvane will restart"));
  EXPECT_EQ(read_bytes(program), "#!the new program\n");
  struct stat st {};
  ::stat(program.c_str(), &st);
  // The mask removes the file type bits, leaving the permission bits: 0755, as set on the old
  // program.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The program is the only entry left, so neither the download nor a backup stays behind in its
  // folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
  EXPECT_EQ(backend.requests_to("/pkg.tar.gz").back().headers.find("accept")->second, "application/octet-stream");
  EXPECT_EQ(relaunches.load(), 1);
  EXPECT_TRUE(log_has(ctx, "updater: installed, but the relaunch failed (exec refused in the test) — quit and reopen Tolvane"));
  // The flag has to be cleared even though the relaunch failed, or later clicks would be ignored
  // as if an install were still running.
  EXPECT_FALSE(ctx.update_installing->load());
}

TEST_F(SelfUpdate, FailedInstallsLeaveTheProgramAsItWas) {
  struct Case {
    std::string mode;
    bool tamper;
    std::string line;
  };
  for (const auto& c : {Case{"good", true, "updater: install failed: the package signature does not verify"},
                        Case{"status", false, "updater: install failed: Download request failed with status: 404"},
                        Case{"redirect", false, "updater: install failed: Download request failed with status: 302"},
                        Case{"truncated", false, "updater: install failed: "}}) {
    mode = c.mode;
    // For the tampered case the signature is made with the right key but over one byte more than
    // the package served, so only the verification can notice the mismatch.
    signature = update_signing::sign(key, c.tamper ? package + "x" : package);
    // The log grows across the cases, so only lines added by this one are searched; otherwise an
    // earlier failure could satisfy the short "truncated" text.
    auto before = ctx.logger.dump().size();
    install_update(shell, ctx);
    auto lines = ctx.logger.dump();
    bool logged = false;
    for (auto i = before; i < lines.size(); ++i) logged |= lines[i].find(c.line) != std::string::npos;
    EXPECT_TRUE(logged) << c.mode;
    EXPECT_EQ(read_bytes(program), "#!the old program\n") << c.mode;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << c.mode;
  }
  EXPECT_EQ(relaunches.load(), 0);
}

TEST_F(SelfUpdate, InstallPastItsLimitIsAbandonedAndASecondClickIsIgnoredMeanwhile) {
  // The limit runs out on the test's clock, moved once the download hangs: no real wait for it.
  auto time = std::make_shared<FakeTime>();
  // The context's clock is replaced before the install starts, so its limit is measured on the
  // fake one.
  ctx.os.clock = time;
  mode = "hang";
  std::thread first([&] { install_update(shell, ctx); });
  // Time may move only once the download has begun; by then the first install also holds the flag
  // that the second click runs into.
  ASSERT_TRUE(eventually([&] { return log_has(ctx, "updater: downloading 0.6.5"); }, 20s));
  // Runs on the test's own thread and has to return at once, since the first install is still
  // hanging.
  install_update(shell, ctx);
  EXPECT_TRUE(log_has(ctx, "updater: an install is already in progress — ignoring this click"));
  // 900 s less 1 ms stays just inside the limit; the further millisecond below reaches it exactly.
  time->sleep_for(900s - 1ms);
  EXPECT_FALSE(log_has(ctx, "updater: install timed out"));
  time->sleep_for(1ms);
  // The first call returns although its download still hangs, because it gives up on the worker
  // instead of waiting for it.
  first.join();
  EXPECT_TRUE(log_has(ctx, "updater: install timed out — try again"));
  EXPECT_FALSE(ctx.update_installing->load());
  EXPECT_EQ(read_bytes(program), "#!the old program\n");
  // The abandoned worker ends once the stalled download gives up, without touching the program.
  hang_released = true;
  // This line comes from the abandoned worker, so waiting for it shows that the worker got past
  // the download before the program is compared again.
  ASSERT_TRUE(eventually([&] { return log_has(ctx, "updater: install failed: "); }, 20s));
  EXPECT_EQ(read_bytes(program), "#!the old program\n");

  // The next click is accepted and installs.
  configure(900s);
  mode = "good";
  install_update(shell, ctx);
  EXPECT_EQ(read_bytes(program), "#!the new program\n");
}

TEST_F(SelfUpdate, ProgramInAFolderItCannotWriteIsLeftToThePackageManager) {
  std::filesystem::path locked_program;
  TempDir locked;
  // Root ignores permission bits, so a read-only folder would not stop it; a path under /sys
  // serves instead.
  if (::geteuid() == 0) {
    locked_program = "/sys/tolvane";  // even root cannot create files there
  } else {
    locked_program = locked.path / "tolvane";
    write_bytes(locked_program, "#!the old program\n");
    ::chmod(locked.path.c_str(), 0555);
  }
  SelfUpdateConfig config;
  config.updater.endpoint = backend.url() + "/updates/latest.json";
  config.updater.public_key = update_signing::public_key_text(key);
  config.updater.current_version = "0.6.4";
  config.executable = locked_program;
  ctx.self_update.set(std::make_shared<const SelfUpdateConfig>(config));
  install_update(shell, ctx);
  ::chmod(locked.path.c_str(), 0755);
  bool logged = false;
  for (const auto& line : ctx.logger.dump())
    logged |= line.find("updater: install failed: cannot write to ") != std::string::npos &&
              line.find("update it through the system's package manager") != std::string::npos;
  EXPECT_TRUE(logged);
  // No request for the package: the folder is tested before anything is downloaded.
  EXPECT_TRUE(backend.requests_to("/pkg.tar.gz").empty());
}

TEST_F(SelfUpdate, PopoverInstallHidesThePopoverAndStartsInTheBackground) {
  shell::WindowOptions popover;
  popover.label = "popover";
  shell.create_window(popover);
  // Sets up an open popover by hand, so that hiding it has a state to change.
  ctx.popover_open->store(true);
  auto result = cmd_start_update_from_popover(shell, ctx);
  EXPECT_TRUE(result.ok());
  EXPECT_FALSE(ctx.popover_open->load());
  EXPECT_EQ(shell.visible.count("popover"), 0u);
  EXPECT_EQ(shell.events_named("tolvane-hidden").size(), 1u);
  EXPECT_TRUE(log_has(ctx, "updater: install requested from the popover"));
  // Both conditions are needed: the relaunch hook runs before the installing flag is cleared, so
  // the count alone could be reached while the background install is still finishing.
  ASSERT_TRUE(eventually([&] { return relaunches.load() == 1 && !ctx.update_installing->load(); }, 20s));
  EXPECT_EQ(read_bytes(program), "#!the new program\n");
}

TEST_F(SelfUpdate, TrayEntryChecksWhileNothingIsPendingAndInstallsOnceAVersionIs) {
  // The same menu entry serves both purposes, and the pending version decides: none is set yet, so
  // this click only checks.
  shell.tray_handler("update");
  ASSERT_TRUE(eventually([&] { return ctx.pending_update.get().has_value(); }, 20s));
  EXPECT_EQ(update_label(), "Install update v0.6.5 (restarts Tolvane)");
  // Finding a version must not install it; that takes the second click.
  EXPECT_EQ(read_bytes(program), "#!the old program\n");
  shell.tray_handler("update");
  ASSERT_TRUE(eventually([&] { return relaunches.load() == 1 && !ctx.update_installing->load(); }, 20s));
  EXPECT_EQ(read_bytes(program), "#!the new program\n");
}
