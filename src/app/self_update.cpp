/*
 * Checks for newer builds on a timer and installs one on request. The loop and the tray check both
 * use updater_check and pass a found version to mark_update_available, which updates
 * ctx.pending_update and then the tray texts. install_update claims ctx.update_installing, runs
 * run_update_install on a detached worker and waits for it up to a limit; a successful install
 * goes on to restart_after_install. The detached threads hold references to shell and ctx, so both
 * must outlive them.
 */
#include "app/self_update.h"

#include <condition_variable>
#include <memory>
#include <thread>

#include "app/command_bodies.h"
#include "common/detached_thread.h"

namespace {

// One install and whether it has ended; shared with the worker, which may outlive a timed-out wait.
struct InstallRun {
  updater::InstallGuard guard;
  std::condition_variable ended_cv;
  // Guarded by guard.mu, the lock under which the waiter also reads committed and sets abandoned,
  // so the timeout decision sees one consistent state.
  bool ended = false;
};

}  // namespace

std::string install_update_label(const std::string& version) { return "Install update v" + version + " (restarts Tolvane)"; }

std::string update_tooltip(const std::optional<std::string>& version) {
  return version ? "Tolvane \u2014 update v" + *version + " available" : "Tolvane";
}

void start_update_loop(shell::Shell& shell, AppCtx& ctx) {
  spawn_detached([&shell, &ctx] { update_check_loop(shell, ctx); });
}

void update_check_loop(shell::Shell& shell, AppCtx& ctx) {
  auto config = ctx.self_update.get();
  // Without a configuration the loop still runs, first after 30 seconds and then every 15 minutes.
  // The times are read once, before the loop.
  auto first = config ? config->first_check : std::chrono::milliseconds(30000);
  auto period = config ? config->check_period : std::chrono::milliseconds(900000);
  ctx.os.clock->sleep_for(first);
  for (;;) {
    auto result = updater_check(ctx);
    // A failed check matches neither case, so a version already announced stays announced while
    // the server cannot be reached.
    if (result.kind == UpdateCheck::Kind::found) mark_update_available(shell, ctx, result.version);
    if (result.kind == UpdateCheck::Kind::up_to_date) clear_update_available(shell, ctx);
    ctx.os.clock->sleep_for(period);
  }
}

namespace {

std::optional<updater::Updater> build(AppCtx& ctx) {
  auto config = ctx.self_update.get();
  if (!config) {
    ctx.logger.log_line("updater: unavailable: this build has no update configuration");
    return std::nullopt;
  }
  auto built = updater::build_updater(config->updater);
  if (!built) {
    ctx.logger.log_line("updater: unavailable: " + built.error());
    return std::nullopt;
  }
  return std::move(built).value();
}

}  // namespace

UpdateCheck updater_check(AppCtx& ctx) {
  auto updater = build(ctx);
  // An empty UpdateCheck has the kind failed, its default, so callers can tell this from
  // up_to_date.
  if (!updater) return {};
  auto checked = updater::check(*updater);
  if (!checked) {
    ctx.logger.log_line("updater: check failed: " + checked.error());
    return {};
  }
  const auto& update = *checked;
  if (!update) {
    ctx.logger.log_line("updater: already on the latest version");
    return {UpdateCheck::Kind::up_to_date, {}};
  }
  ctx.logger.log_line("updater: " + update->version + " available");
  return {UpdateCheck::Kind::found, update->version};
}

void mark_update_available(shell::Shell& shell, AppCtx& ctx, const std::string& version) {
  bool changed = ctx.pending_update.with([&](std::optional<std::string>& pending) {
    // The same version again changes nothing: if 1.2.0 is pending and the next check finds 1.2.0,
    // the tray is not touched; 1.3.0 would replace it.
    if (pending == version) return false;
    pending = version;
    return true;
  });
  if (!changed) return;
  // Taken after the pending lock is released: the two are never held together.
  if (auto item = ctx.update_item.get()) shell.set_tray_item_label(*item, install_update_label(version));
  shell.set_tray_tooltip(update_tooltip(version));
}

void clear_update_available(shell::Shell& shell, AppCtx& ctx) {
  bool cleared = ctx.pending_update.with([](std::optional<std::string>& pending) {
    if (!pending) return false;
    pending.reset();
    return true;
  });
  if (!cleared) return;
  if (auto item = ctx.update_item.get()) shell.set_tray_item_label(*item, kCheckForUpdatesLabel);
  shell.set_tray_tooltip(update_tooltip(std::nullopt));
}

void check_update_from_tray(shell::Shell& shell, AppCtx& ctx) {
  auto result = updater_check(ctx);
  if (result.kind == UpdateCheck::Kind::found) mark_update_available(shell, ctx, result.version);
  if (result.kind == UpdateCheck::Kind::up_to_date)
    ctx.logger.log_line("updater: checked from the tray — already on the latest version");
}

void install_update(shell::Shell& shell, AppCtx& ctx) {
  bool expected = false;
  // Tests and sets the flag in one atomic step; with a separate read and write, two clicks at once
  // could both start an install.
  if (!ctx.update_installing->compare_exchange_strong(expected, true)) {
    ctx.logger.log_line("updater: an install is already in progress — ignoring this click");
    return;
  }
  auto config = ctx.self_update.get();
  auto limit = config ? config->install_limit : std::chrono::milliseconds(900000);
  // Set before the worker starts, so that all the worker does counts against the limit.
  const auto deadline = ctx.os.clock->now() + limit;
  auto run = std::make_shared<InstallRun>();
  spawn_detached([&shell, &ctx, run] {
    // The early returns of run_update_install also come back here, so a failed install wakes the
    // waiter at once instead of using up the limit.
    run_update_install(shell, ctx, run->guard);
    std::lock_guard lock(run->guard.mu);
    run->ended = true;
    run->ended_cv.notify_all();
  });
  {
    std::unique_lock lock(run->guard.mu);
    // The predicate is checked under the lock, so a worker that ended before this wait began is
    // not missed.
    bool ended = ctx.os.clock->wait_until(run->ended_cv, lock, deadline, [&] { return run->ended; });
    // An install that has already committed is not abandoned, and no timeout is logged for it.
    if (!ended && !run->guard.committed) {
      // The worker may still sit in a request; it stops at its next piece and never replaces anything.
      run->guard.abandoned = true;
      ctx.logger.log_line("updater: install timed out — try again");
    }
  }
  ctx.update_installing->store(false);
}

void run_update_install(shell::Shell& shell, AppCtx& ctx, updater::InstallGuard& guard) {
  auto updater = build(ctx);
  if (!updater) return;
  auto checked = updater::check(*updater);
  if (!checked) {
    ctx.logger.log_line("updater: check failed: " + checked.error());
    return;
  }
  const auto& update = *checked;
  if (!update) {
    ctx.logger.log_line("updater: nothing to install");
    return;
  }
  const auto& version = update->version;
  ctx.logger.log_line("updater: downloading " + version);
  ctx.logger.log_line("updater: installing " + version + " — Tolvane will restart");
  auto config = ctx.self_update.get();
  // build gives no updater without a configuration, which is why config is used here without a
  // test.
  if (auto installed = updater::download_and_install(*updater, *update, config->executable, guard); !installed) {
    ctx.logger.log_line("updater: install failed: " + installed.error());
    return;
  }
  restart_after_install(shell, ctx);
}

void restart_after_install(shell::Shell& shell, AppCtx& ctx) {
  auto config = ctx.self_update.get();
  auto relaunch = config ? config->relaunch : nullptr;
  auto logger = ctx.logger;
  // Holds its own copy of the logger, because the posted task may run after this function has
  // returned.
  auto failed = [logger](const std::string& why) {
    logger.log_line("updater: installed, but the relaunch failed (" + why + ") — quit and reopen Tolvane");
  };
  if (!relaunch) {
    failed("this build cannot relaunch itself");
    return;
  }
  // relaunch comes back only with a reason for failure, so failed is not reached when the new
  // program takes over.
  shell.post([relaunch, failed] { failed(relaunch()); });
}

CommandResult cmd_start_update_from_popover(shell::Shell& shell, AppCtx& ctx) {
  ctx.popover_open->store(false);
  if (shell.has_window("popover")) {
    shell.hide_window("popover");
    shell.emit_to("popover", "tolvane-hidden", nullptr);
  }
  ctx.logger.log_line("updater: install requested from the popover");
  // install_update blocks until the install ends or times out, so it gets its own thread; the
  // answer below means that the install was requested, not that it succeeded.
  spawn_detached([&shell, &ctx] { install_update(shell, ctx); });
  return answer();
}
