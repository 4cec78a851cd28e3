// Start-up: the device identity, the diagnostics and the setup routine as a whole.
#include <gtest/gtest.h>

#include <regex>

#include "build_config.h"
#include "app/device_id.h"
#include "app/diagnostics.h"
#include "fake_shell.h"
#include "app/setup.h"
#include "file_bytes.h"
#include "temp_dir.h"

using namespace std::chrono;

namespace {

// The version written in the project file, where a release sets it.
std::string project_version() {
  // The first parenthesis is escaped and matches the text of the project file; the capture after
  // it takes digits and dots only. A line such as "project(tolvane VERSION 0.7.0 ..." gives
  // "0.7.0", and a suffix after the number would be left out.
  static const std::regex project(R"(project\(tolvane VERSION ([0-9.]+))");
  std::smatch match;
  std::string text = read_bytes(TOLVANE_PROJECT_FILE);
  // No match, which includes an empty text, gives an empty string instead of a failure here.
  // Callers have to check for that themselves, as the diagnostics test does.
  return std::regex_search(text, match, project) ? match[1].str() : std::string();
}

bool looks_like_uuid(const std::string& id) {
  // Accepts version 4 ids in lower case only: the third group must start with 4 and the fourth
  // with 8, 9, a or b. The match covers the whole string, so a trailing line break or space is
  // refused too.
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, uuid);
}

}  // namespace

TEST(DeviceId, KeepsATrimmedIdAndReplacesAMissingOrBlankOne) {
  struct Case {
    std::optional<std::string> file;  // contents before, nullopt for no file
    std::optional<std::string> id;    // the id expected, nullopt for a newly made one
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"0d9e8a54-3a5c-4c53-9d0b-8d1f2b7c6e11\n", "0d9e8a54-3a5c-4c53-9d0b-8d1f2b7c6e11"},
      {"  not-a-uuid  ", "not-a-uuid"},  // taken as it is, only trimmed
  };
  // A new folder for each case keeps an id stored by one case from being found by the next, which
  // would hide a failure to create one.
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.path / "device_id";
    if (c.file) write_bytes(path, *c.file);
    auto id = load_or_create_device_id(dir.path);
    if (c.id) {
      EXPECT_EQ(id, *c.id);
      // Compared with the contents as first written, spaces and line break included: trimming
      // applies to the returned id and leaves the file alone.
      EXPECT_EQ(read_bytes(path), *c.file);  // not rewritten
    } else {
      EXPECT_TRUE(looks_like_uuid(id)) << id;
      EXPECT_EQ(read_bytes(path), id);  // 36 characters, no line break
    }
  }
}

// The folder does not exist, so the id cannot be stored. The call must neither fail nor create the
// folder, and the id it returns lasts only as long as the caller keeps it.
TEST(DeviceId, AnUnwritableFolderStillGivesAnIdForThisRun) {
  TempDir dir;
  auto id = load_or_create_device_id(dir.path / "missing");
  EXPECT_TRUE(looks_like_uuid(id));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "missing"));
}

TEST(Diagnostics, StaleOnlyFromTwoWholeSecondsAfterStart) {
  // A fixed start on a whole second makes the offsets below exact and independent of the clock.
  auto start = system_clock::time_point(seconds(1'700'000'000));
  // The limit lies between 1999 ms, which still counts as one whole second, and 2000 ms. The
  // negative row covers a file older than the process: the difference has to stay signed, or five
  // seconds before the start would look like a huge age.
  struct Case {
    milliseconds modified_after;
    bool stale;
  } cases[] = {{-5000ms, false}, {0ms, false}, {1000ms, false}, {1999ms, false}, {2000ms, true}, {60000ms, true}};
  for (const auto& c : cases)
    EXPECT_EQ(modified_after_start(start, start + c.modified_after), c.stale) << c.modified_after.count();
}

TEST(Diagnostics, ObjectKeysSortedAndTextInItsOrder) {
  AppCtx ctx;
  ctx.backend_url = "https://api.example";
  ctx.device_id = "dev-1";
  // Set before either report is made, because both hotkeyOk and the "hotkey listener ok" line are
  // expected to be true.
  ctx.tap_active->store(true);
  nlohmann::json object = diagnostics_json(ctx, {false, false});
  // nlohmann::json keeps object keys sorted, so backendUrl comes before build and opens the dump.
  // The 13 characters are the brace, two quotes and the ten letters of the key.
  EXPECT_EQ(object.dump().substr(0, 13), "{\"backendUrl\"");
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"backendUrl", "build", "buildEpoch", "deviceId", "hotkeyOk",
                                            "inputMonitoringOk", "logs", "os", "popoverOpen", "staleProcess",
                                            "version"}));
  EXPECT_EQ(object["os"], "linux");
  // Without this check, an unreadable project file and an empty reported version would compare
  // equal on the next line and pass.
  EXPECT_FALSE(project_version().empty());
  EXPECT_EQ(object["version"], project_version());
  EXPECT_EQ(object["buildEpoch"], build::build_epoch);
  EXPECT_EQ(object["hotkeyOk"], true);
  EXPECT_EQ(object["logs"], nlohmann::json::array());

  // Both texts below share this opening. With the two flags false, the input listener line follows
  // directly; with both true, the note about a newer build comes between them, and the extra line
  // lands just before the logs.
  const std::string head = "Tolvane " + project_version() + " (linux) build " + build::build_hash + " @ " +
                           std::to_string(build::build_epoch) +
                           "\nbackend: https://api.example\ndevice: dev-1\nhotkey listener ok: true\n";
  EXPECT_EQ(diagnostics_text(ctx, {false, false}), head + "X11 input listener (XInput2) available: false\n--- logs ---\n");

  // Logged only after the first text was compared, since that one expects nothing below the logs
  // heading. The second expectation takes the line from the logger's dump, because the stored line
  // carries a prefix that this test cannot predict.
  ctx.logger.log_line("one");
  auto text = diagnostics_text(ctx, {true, true, "sandbox tier: compiled code"});
  EXPECT_EQ(text, head + "NOTE: a newer build is installed — this process predates it\n" +
                      "X11 input listener (XInput2) available: true\nsandbox tier: compiled code\n--- logs ---\n" +
                      ctx.logger.dump()[0] + "\n");
}

TEST(LogFile, DeletedAtStartOnlyWhenLargerThanOneMillionBytes) {
  TempDir dir;
  // The two sizes sit on either side of the limit: 1,000,001 bytes are deleted and exactly
  // 1,000,000 are kept. The path is returned in both cases, so a caller can open the file whether
  // or not it still exists.
  for (std::size_t size : {std::size_t{1'000'001}, std::size_t{1'000'000}}) {
    auto logs = dir.path / std::to_string(size);
    std::filesystem::create_directories(logs);
    write_bytes(logs / "tolvane.log", std::string(size, 'x'));
    EXPECT_EQ(prepare_log_file(logs), logs / "tolvane.log");
    EXPECT_EQ(std::filesystem::exists(logs / "tolvane.log"), size == 1'000'000) << size;
  }
  // A regular file stands where the parent folder should be, so the logs folder cannot be created
  // whatever the permissions are.
  write_bytes(dir.path / "plain-file", "x");
  EXPECT_FALSE(prepare_log_file(dir.path / "plain-file" / "logs"));  // no folder, so no file
}

// The whole start-up against a private home: no session bus and no display, so accessibility
// counts as untrusted and no input-monitoring line follows.
TEST(Setup, PreparesFilesContextAndStartLines) {
  TempDir root;
  ScopedEnv env;
  env.set("HOME", (root.path / "home").string());  // the credential files' folder hangs off it
  env.set("XDG_DATA_HOME", (root.path / "data").string());
  env.set("XDG_STATE_HOME", (root.path / "state").string());
  env.set("XDG_RUNTIME_DIR", root.path.string());
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("AT_SPI_BUS_ADDRESS", std::nullopt);
  env.set("DISPLAY", std::nullopt);
  auto data = root.path / "data" / "app.tolvane.desktop";
  std::filesystem::create_directories(data);
  // Written before setup runs, so that the theme and the autostart choice checked below can only
  // come from this file having been read.
  write_bytes(data / "settings.json", R"({"theme": "light", "autostart": false})");

  FakeShell shell;
  auto outcome = setup(shell, {.start_background_work = false, .self_update = nullptr});
  ASSERT_TRUE(outcome) << outcome.error();
  // The first star opens the result and the second the pointer inside it. The context belongs to
  // outcome, which has to outlive this reference.
  const AppCtx& ctx = **outcome;

  EXPECT_TRUE(looks_like_uuid(ctx.device_id));
  EXPECT_EQ(read_bytes(data / "device_id"), ctx.device_id);
  EXPECT_EQ(ctx.settings_path, data / "settings.json");
  EXPECT_EQ(ctx.settings.get().theme, "light");
  EXPECT_EQ(ctx.backend_url, build::backend_url);
  EXPECT_EQ(ctx.api_key, build::api_key);
  // The list copies the handles and not the atomics behind them, so load() reads the context's own
  // flags.
  for (const auto& flag : {ctx.popover_open, ctx.tap_active, ctx.signing_in, ctx.tester_mode, ctx.update_installing})
    EXPECT_FALSE(flag->load());
  EXPECT_EQ(ctx.run_generation->load(), 0u);
  EXPECT_FALSE(ctx.pending_update.get());
  // Exactly one call is expected, carrying the false from the settings file: a disabled autostart
  // is still passed on to the shell.
  EXPECT_EQ(shell.autostart_calls, std::vector<bool>{false});
  EXPECT_TRUE(process_started());

  std::vector<std::string> messages;
  // Each logged line starts with eight characters and a space, which differ between runs. Cutting
  // nine characters leaves the message; a line shorter than that would make substr throw.
  for (const auto& line : ctx.logger.dump()) messages.push_back(line.substr(9));
  // The whole list is compared, so an added, missing or reordered start line fails the test.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "starting Tolvane " + project_version() + " on linux (build " + build::build_hash + " @ " +
                              std::to_string(build::build_epoch) + ")",
                          std::string("backend ") + build::backend_url,
                          "autostart: disabled",
                          "AT-SPI accessibility bus answers: false",
                      }));
  auto log_file = root.path / "state" / "app.tolvane.desktop" / "logs" / "tolvane.log";
  // The path is recorded once per process, so this test has to be the first in its process to call
  // setup. After an earlier call the path would still point into that call's folder.
  ASSERT_EQ(log_file_path(), log_file) << "only the first start-up of a process records its log file";
  EXPECT_EQ(read_bytes(log_file).substr(8, 18), " starting Tolvane ");
}

// A module download that a kill interrupted leaves its temporary file beside the finished ones.
TEST(Setup, RemovesUnfinishedModuleDownloads) {
  TempDir root;
  ScopedEnv env;
  env.set("HOME", (root.path / "home").string());
  env.set("XDG_DATA_HOME", (root.path / "data").string());
  env.set("XDG_STATE_HOME", (root.path / "state").string());
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("DISPLAY", std::nullopt);
  auto artifacts = root.path / "data" / "app.tolvane.desktop" / "artifacts";
  std::filesystem::create_directories(artifacts);
  // The two files differ in the ".tmp-" prefix, and the clean-up must remove this one while
  // leaving the finished module's bytes alone.
  write_bytes(artifacts / ".tmp-Ab12Cd", "half a mod");
  write_bytes(artifacts / "kept.wasm", "a module");

  FakeShell shell;
  auto outcome = setup(shell, {.start_background_work = false, .self_update = nullptr});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(std::filesystem::exists(artifacts / ".tmp-Ab12Cd"));
  EXPECT_EQ(read_bytes(artifacts / "kept.wasm"), "a module");
  bool logged = false;
  // Start-up logs other lines as well, so the message is searched for instead of expected at a
  // fixed place. Its count of 1 also shows that the finished module was not counted.
  for (const auto& line : (*outcome)->logger.dump())
    logged = logged || line.find("start-up: removed 1 unfinished temporary files in " + artifacts.string()) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(Setup, FallsBackToTheTemporaryFolderWithoutAHome) {
  TempDir root;
  ScopedEnv env;
  env.set("HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_STATE_HOME", std::nullopt);
  // With the home and both XDG folders unset, TMPDIR is what leads the fallback into this test's
  // own folder. The files then lie directly in it, without the app.tolvane.desktop folder used
  // elsewhere.
  env.set("TMPDIR", root.path.string());
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("DISPLAY", std::nullopt);
  FakeShell shell;
  auto outcome = setup(shell, {.start_background_work = false, .self_update = nullptr});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(read_bytes(root.path / "device_id"), (*outcome)->device_id);
  EXPECT_EQ((*outcome)->settings_path, root.path / "settings.json");
}
