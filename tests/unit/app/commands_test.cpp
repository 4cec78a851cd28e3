/*
 * Sends commands by name through invoke_handler, as the page would, and checks the answer together
 * with its side effects: log lines, opened URLs, start-at-login calls, the settings file, the
 * session file and the clipboard. The Surface fixture supplies a fake shell and an AppCtx whose
 * files lie in a temporary folder; its invoke() hands each call a fresh Answers object and blocks
 * until the reply comes. Tests that save settings or use the token also create a TempHome first,
 * and wait for the settings sync to go idle before they count log lines.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "build_config.h"
#include "fake_desktop.h"
#include "fake_shell.h"
#include "app/qr.h"
#include "failing_writes.h"
#include "file_bytes.h"
#include "read_only_folder.h"
#include "temp_dir.h"
#include "credentials/sync.h"
#include "temp_home.h"
#include "credentials/token.h"

using nlohmann::json;

namespace {

// Collects the answers to one invocation; the handler must answer exactly once.
struct Answers {
  // Guards got, because an async command replies from its worker thread while the test thread
  // waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, shell::Json>> got;  // as the page receives them, keys in order

  shell::Reply reply() {
    // The callback captures this, so the Answers object has to outlive every use of the reply.
    return shell::Reply([this](bool ok, const shell::Json& value) {
      std::lock_guard l(mu);
      got.emplace_back(ok, value);
      cv.notify_all();
    });
  }
  std::pair<bool, json> wait_one() {
    std::unique_lock l(mu);
    // The predicate is checked before sleeping, so an answer given synchronously inside
    // invoke_handler is not missed. After ten seconds without one, the caller gets a failure
    // reading "no answer" instead of a hang.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return !got.empty(); });
    if (got.empty()) return {false, "no answer"};
    return got.front();
  }
};

// Fixture for commands run against fakes. invoke() returns the value as nlohmann::json, which
// sorts object keys and so cannot show their order; answer_text keeps the serialised text for
// tests that check the order.
struct Surface : testing::Test {
  FakeShell shell;
  AppCtx ctx;
  TempDir dir;
  std::vector<std::string> opened;
  std::string answer_text;  // the last answer as the page receives it

  void SetUp() override {
    ctx.settings_path = dir.path / "settings.json";
    // Records the URL and reports success, so that no browser starts; a test may replace it to
    // simulate a failing opener.
    ctx.os.open_url = [this](const std::string& url) -> Result<> {
      opened.push_back(url);
      return {};
    };
  }

  // Invokes and waits for the answer; `handled` reports whether the name was recognised.
  std::pair<bool, json> invoke(const std::string& name, json args, bool* handled = nullptr) {
    Answers answers;
    bool known = invoke_handler(shell, ctx, {"popover", name, std::move(args)}, answers.reply());
    if (handled) *handled = known;
    // An unrecognised name gets no reply, so waiting here would only run into the ten-second
    // limit.
    if (!known) return {false, nullptr};
    auto answer = answers.wait_one();
    // wait_one() released the mutex on return, so it is taken again before got is read.
    std::lock_guard l(answers.mu);
    EXPECT_EQ(answers.got.size(), 1u) << name << " answered more than once";
    if (!answers.got.empty()) answer_text = answers.got.front().second.dump();
    return answer;
  }
};

}  // namespace

TEST_F(Surface, KnowsExactlyItsCommands) {
  // Vectors compare element by element, so the order counts too: a new command has to be entered
  // here at the same position as in command_names().
  std::vector<std::string_view> expected{
      "log",           "apply",          "burst",          "dismiss",         "sign_in",
      "sign_out",      "qr_matrix",      "secret_set",     "close_burst",     "auth_status",
      "secret_list",   "trigger_test",   "get_settings",   "set_settings",    "run_pipeline",
      "send_feedback", "open_external",  "secret_delete",  "receipts_list",   "open_dashboard",
      "receipts_flush", "receipt_ingest", "get_diagnostics", "set_tester_mode", "kill_hook_debug",
      "pipeline_cancel", "copy_diagnostics", "agents_installed", "action_fetch_info",
      "set_clipboard_result", "start_update_from_popover", "copy_share_link", "uncopy_share_link"};
  EXPECT_EQ(command_names(), expected);
}

TEST_F(Surface, RejectsBadArgumentsBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    json args;
    const char* rejection;
  };
  // Two kinds of rejection are told apart: a key that is absent, and a key whose value has the
  // wrong type. Null arguments count as an empty object, so `message` is missing, whereas an
  // explicit null for `message` is present and of the wrong type.
  const Case cases[] = {
      {"log", json::object(), "command log missing required key message"},
      {"log", nullptr, "command log missing required key message"},
      {"log", {{"message", 5}}, "invalid args `message` for command `log`: invalid type: an integer, expected a string"},
      {"log", {{"message", nullptr}}, "invalid args `message` for command `log`: invalid type: null, expected a string"},
      // The first argument in the command's own order decides.
      {"burst", {{"cy", "x"}}, "command burst missing required key cx"},
      {"burst", {{"cx", 1}, {"cy", "x"}}, "invalid args `cy` for command `burst`: invalid type: a string, expected a number"},
      {"open_dashboard", {{"section", 3.5}},
       "invalid args `section` for command `open_dashboard`: invalid type: a floating point number, expected a string"},
      {"set_settings",
       {{"theme", "dark"}, {"appLang", "en"}, {"actionConfig", nullptr}, {"autostart", true}, {"modelMode", "default"},
        {"providerBaseUrl", ""}, {"localAgent", ""}},
       "command set_settings missing required key preferLocal"},
      {"set_tester_mode", {{"isTester", "true"}},
       "invalid args `isTester` for command `set_tester_mode`: invalid type: a string, expected a boolean"},
      // An async command extracts on its worker and still answers once.
      {"send_feedback", {{"kind", "bug"}, {"body", "hi"}}, "command send_feedback missing required key includeDiagnostics"},
  };
  for (const auto& c : cases) {
    auto [ok, value] = invoke(c.command, c.args);
    EXPECT_FALSE(ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(value, json(c.rejection)) << c.command << " " << c.args.dump();
  }
  // Had a rejected `log` or `open_dashboard` run its body, a log line or an opened URL would show
  // here.
  EXPECT_TRUE(ctx.logger.dump().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(Surface, DeclinesUnknownAndWrongCaseNames) {
  for (const char* name : {"Log", "LOG", "logs", "", "get_settings "}) {
    // Starts as true so that the check passes only if invoke() really wrote false.
    bool handled = true;
    invoke(name, {{"message", "x"}}, &handled);
    EXPECT_FALSE(handled) << name;
  }
}

TEST_F(Surface, LogAndPipelineCancel) {
  // The unknown key `extra` is ignored rather than rejected.
  auto [ok, value] = invoke("log", {{"message", "hello"}, {"extra", 1}});
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  ASSERT_EQ(ctx.logger.dump().size(), 1u);
  // substr(9) drops the nine characters that precede the message in a log line, so the comparison
  // covers the message alone.
  EXPECT_EQ(ctx.logger.dump()[0].substr(9), "ui: hello");

  invoke("pipeline_cancel", nullptr);
  invoke("pipeline_cancel", json::object());
  // Both null and an empty object are accepted by a command without arguments. Each cancel raises
  // the generation by one, so two calls give 2, although this test started no run.
  EXPECT_EQ(ctx.run_generation->load(), 2u);
}

TEST_F(Surface, OpenExternalHandsOnlyHttpUrlsToTheOpener) {
  for (const char* url : {"https://example.com/a?b=c", "http://127.0.0.1:8080/"}) {
    auto [ok, value] = invoke("open_external", {{"url", url}});
    EXPECT_TRUE(ok) << url;
  }
  // The scheme test is case-sensitive and anchored at the first character: capitals, a leading
  // space or a single slash after the colon are enough for a rejection.
  for (const char* url : {"HTTPS://example.com", "Http://example.com", "mailto:a@example.com", "file:///etc/passwd", "",
                          " https://example.com", "https:/example.com", "javascript:alert(1)"}) {
    auto [ok, value] = invoke("open_external", {{"url", url}});
    EXPECT_FALSE(ok) << url;
    EXPECT_EQ(value, json("only http(s) URLs")) << url;
  }
  // The rejected URLs never reached the opener, and the accepted ones arrived unchanged and in
  // order.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a?b=c", "http://127.0.0.1:8080/"}));

  // The opener's own error text becomes the rejection the page sees.
  ctx.os.open_url = [](const std::string&) -> Result<> { return fail("No such file or directory"); };
  auto [ok, value] = invoke("open_external", {{"url", "https://example.com"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, json("No such file or directory"));
}

TEST_F(Surface, OpenDashboardKeepsOnlyPlainSectionNames) {
  const std::string base = std::string(build::site_url) + "/dashboard";
  struct Case {
    json args;
    std::string url;
  };
  // ASCII letters, digits and hyphens survive as the fragment, as in "Top-10". A space, slash,
  // underscore or accented letter drops the whole section instead of being escaped, and the plain
  // dashboard still opens with a successful answer. Empty, null and absent sections do the same.
  const Case cases[] = {
      {{{"section", "installed"}}, base + "#installed"},
      {{{"section", "Top-10"}}, base + "#Top-10"},
      {{{"section", "a b"}}, base},
      {{{"section", "a/b"}}, base},
      {{{"section", "a_b"}}, base},
      {{{"section", "caf\u00e9"}}, base},
      {{{"section", ""}}, base},
      {{{"section", nullptr}}, base},
      {json::object(), base},
  };
  for (const auto& c : cases) {
    // Each case is compared with the complete list, so URLs from the previous case have to go
    // first.
    opened.clear();
    auto [ok, value] = invoke("open_dashboard", c.args);
    EXPECT_TRUE(ok) << c.args.dump();
    EXPECT_EQ(opened, std::vector<std::string>{c.url}) << c.args.dump();
  }
}

TEST(QrMatrix, SmallestSymbolWithoutQuietZoneAndNullPastCapacity) {
  auto abc = qr_matrix("abc");
  ASSERT_TRUE(abc);
  // A QR symbol of version v has 17 + 4v modules on a side: 21 for version 1, which is enough for
  // "abc", and 177 for version 40 below.
  ASSERT_EQ(abc->size(), 21u);
  for (const auto& row : *abc) ASSERT_EQ(row.size(), 21u);
  // The finder pattern starts at the very first module: there is no quiet zone.
  for (int x = 0; x < 7; ++x) EXPECT_TRUE((*abc)[0][x]);
  // Column 7 is the light separator that follows the seven-module finder pattern.
  EXPECT_FALSE((*abc)[0][7]);

  auto largest = qr_matrix(std::string(2331, 'a'));  // the most a version-40 symbol holds as bytes at level M
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 177u);
  // One byte past the capacity yields no matrix at all, not a truncated one.
  EXPECT_FALSE(qr_matrix(std::string(2332, 'a')));
  // The explicit length keeps the embedded NUL; without it the string would end after "a".
  EXPECT_TRUE(qr_matrix(std::string("a\0b", 3)));
}

TEST_F(Surface, QrMatrixTooLongAnswersNullNotARejection) {
  // The page gets ok with null here, so it has to test the value and not rely on a rejection.
  auto [ok, value] = invoke("qr_matrix", {{"text", std::string(2332, 'a')}});
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  auto [ok2, rows] = invoke("qr_matrix", {{"text", "abc"}});
  ASSERT_TRUE(ok2);
  ASSERT_TRUE(rows.is_array());
  EXPECT_EQ(rows.size(), 21u);
  EXPECT_TRUE(rows[0][0].is_boolean());
}

TEST_F(Surface, SetSettingsSavesAppliesAndLogs) {
  // Each save starts a settings sync; signed out, it sends nothing and logs nothing.
  TempHome home;
  // Arguments arrive in camelCase while the stored record uses snake_case, so this also exercises
  // the mapping between the two.
  json args = {{"theme", "light"},       {"appLang", "fr"},        {"actionConfig", {{"z", 1}, {"a", {1, 2}}}},
               {"autostart", false},     {"modelMode", "local"},   {"providerBaseUrl", "https://p.example"},
               {"localAgent", "claude"}, {"preferLocal", true}};
  for (int round = 0; round < 2; ++round) {  // the same values again still save, apply and log
    auto [ok, value] = invoke("set_settings", args);
    ASSERT_TRUE(ok) << value.dump();
    EXPECT_TRUE(value.is_null());
  }
  // settings_dirty was not among the arguments; the save itself set it to true.
  auto [ok, got] = invoke("get_settings", nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got, json::parse(R"({"theme": "light", "app_lang": "fr", "action_config": {"a": [1, 2], "z": 1},
      "autostart": false, "settings_dirty": true, "model_mode": "local", "provider_base_url": "https://p.example",
      "local_agent": "claude", "prefer_local": true})"));
  // The page receives the record's fields in their declared order.
  EXPECT_EQ(answer_text, R"({"theme":"light","app_lang":"fr","action_config":{"a":[1,2],"z":1},"autostart":false,)"
                         R"("settings_dirty":true,"model_mode":"local","provider_base_url":"https://p.example",)"
                         R"("local_agent":"claude","prefer_local":true})");
  // The file, read back from disk, has to equal the record held in memory.
  EXPECT_EQ(read_settings_file(ctx.settings_path).settings, ctx.settings.get());
  EXPECT_EQ(shell.autostart_calls, (std::vector<bool>{false, false}));
  // The background sync has to finish before the log is read, or a line of its own could arrive
  // after the count.
  settings_sync::wait_idle();
  auto lines = ctx.logger.dump();
  // Two rounds with two lines each: the start-at-login outcome first, then the summary of the
  // save.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(9), "autostart: disabled");
  EXPECT_EQ(lines[1].substr(9), "settings saved: theme=light lang=fr autostart=false");
}

// A save that does not reach the disk is rejected with the reason, and the session goes on with
// what the disk holds: the record, start at login and the log stay as they were.
TEST_F(Surface, ASettingsSaveThatFailsChangesNothingAndSaysWhy) {
  TempHome home;
  // The two parameters are the values that differ between the good save and the failing ones, so
  // anything leaking from a failed save shows up as "dark" or as another autostart call.
  auto args = [](const char* theme, bool autostart) {
    return json{{"theme", theme},         {"appLang", "en"},        {"actionConfig", json::object()},
                {"autostart", autostart}, {"modelMode", "default"}, {"providerBaseUrl", ""},
                {"localAgent", ""},       {"preferLocal", false}};
  };
  // This successful save sets the baseline that the record and the file bytes are compared with
  // after each failure.
  ASSERT_TRUE(invoke("set_settings", args("light", true)).first);
  const Settings on_disk = ctx.settings.get();
  const std::string bytes = read_bytes(ctx.settings_path);
  struct Case {
    Failing how;
    const char* reason;
  } cases[] = {
      {Failing::zero_file_size, "settings.json: File too large"},
      {Failing::folder_is_a_file, "settings.json: Not a directory"},
  };
  for (const auto& c : cases) {
    // A sync still running from the first save could log in between and upset the line count taken
    // next.
    settings_sync::wait_idle();
    const auto lines_before = ctx.logger.dump().size();
    const auto autostart_before = shell.autostart_calls.size();
    // Declared outside the block so that the answer outlives FailingWrites: the failure covers the
    // save alone, and the checks read the file under normal conditions.
    std::pair<bool, json> answer;
    {
      FailingWrites failing(c.how, dir.path);
      answer = invoke("set_settings", args("dark", false));
    }
    EXPECT_FALSE(answer.first) << failing_name(c.how);
    EXPECT_EQ(answer.second, std::string("the settings could not be saved (") + c.reason + ")") << failing_name(c.how);
    EXPECT_EQ(ctx.settings.get(), on_disk) << failing_name(c.how);
    EXPECT_EQ(invoke("get_settings", nullptr).second["theme"], "light");
    EXPECT_EQ(read_bytes(ctx.settings_path), bytes) << failing_name(c.how);
    EXPECT_EQ(shell.autostart_calls.size(), autostart_before) << failing_name(c.how);
    auto lines = ctx.logger.dump();
    // Exactly one new line: the reason. Neither a "settings saved" nor an "autostart" line may
    // appear.
    ASSERT_EQ(lines.size(), lines_before + 1) << failing_name(c.how);
    EXPECT_EQ(lines.back().substr(9), std::string("settings: not saved, the settings stay as they were (") + c.reason + ")")
        << failing_name(c.how);
  }
}

// Like the credential files, settings.json gets its folder made, for the owner alone.
TEST_F(Surface, TheFirstSettingsSaveMakesAMissingDataFolder) {
  TempHome home;
  // Two levels are missing, so the save has to create the parent as well; both are then checked
  // for mode 0700.
  ctx.settings_path = dir.path / "data" / "app" / "settings.json";
  json args = {{"theme", "light"},   {"appLang", "de"},        {"actionConfig", json::object()},
               {"autostart", true},  {"modelMode", "default"}, {"providerBaseUrl", ""},
               {"localAgent", ""},   {"preferLocal", false}};
  auto [ok, value] = invoke("set_settings", args);
  ASSERT_TRUE(ok) << value.dump();
  EXPECT_EQ(read_settings_file(ctx.settings_path).settings.app_lang, "de");
  for (const auto& folder : {dir.path / "data", dir.path / "data" / "app"})
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
  settings_sync::wait_idle();
  EXPECT_EQ(ctx.logger.dump().back().substr(9), "settings saved: theme=light lang=de autostart=true");
}

TEST_F(Surface, SessionCommandsFollowTheTokenWithoutRevealingIt) {
  TempHome home;
  ctx.api_key = "k";
  ctx.backend_url = "https://api.example";

  EXPECT_EQ(invoke("auth_status", nullptr).second, false);
  // Signed out, the token is an empty string and not null, so the page can count on the field
  // being a string.
  EXPECT_EQ(invoke("action_fetch_info", nullptr).second.dump(),
            R"({"apiKey":"k","apiToken":"","backendUrl":"https://api.example"})");

  // Saving through the context's own token cache signs the session in at once, with no restart or
  // command needed.
  ASSERT_TRUE(token::save(*ctx.token_cache, "tok-1"));
  EXPECT_EQ(invoke("auth_status", nullptr).second, true);
  EXPECT_EQ(invoke("action_fetch_info", nullptr).second["apiToken"], "tok-1");

  auto [ok, value] = invoke("sign_out", nullptr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  EXPECT_EQ(invoke("auth_status", nullptr).second, false);
  EXPECT_FALSE(std::filesystem::exists(home.support() / "session.enc"));
  ASSERT_FALSE(ctx.logger.dump().empty());
  EXPECT_EQ(ctx.logger.dump().back().substr(9), "signed out (token cleared from the sealed file)");

  // A sealed file that cannot be removed signs out this session only. The log says that the next
  // start will be signed in again only when what stays would load: a token of this machine's.
  const std::string again = "signed out for this session, but the sealed file could not be removed (session.enc: "
                            "Permission denied); the next start will be signed in again";
  // The log line changes to this ending when the file that stays behind could not sign anyone in.
  const std::string no_token_ending = "), but it holds no token that the next start would load";
  ASSERT_TRUE(token::save(*ctx.token_cache, "tok-2"));
  // Signs out and returns the resulting message, with a marker appended if auth_status still
  // reports a session. A single string comparison thus covers both the log text and the state.
  auto sign_out_line = [&] {
    invoke("sign_out", nullptr);
    return ctx.logger.dump().back().substr(9) + (invoke("auth_status", nullptr).second == false ? "" : " (still signed in)");
  };
  // The file of tok-2 is still intact and would load on this machine, so the log has to warn about
  // the next start.
  EXPECT_EQ(in_read_only_folder(home.path(), home.support(), sign_out_line), again);
  // Replaces the file's content with something that cannot be loaded here, so the same failed
  // removal now has to end with the other sentence.
  write_bytes(home.support() / "session.enc", "TVN1 sealed on another machine");
  std::string line = in_read_only_folder(home.path(), home.support(), sign_out_line);
  EXPECT_EQ(line, "signed out; the sealed file could not be removed (session.enc: Permission denied" + no_token_ending);

  ASSERT_TRUE(token::save(*ctx.token_cache, "tok-3"));
  {
    // Nothing of the folder is left where the next start looks.
    FailingWrites failing(Failing::folder_is_a_file, home.support());
    // Runs while the folder is replaced by a file, so both the removal and the look at what
    // remains meet the broken path.
    line = sign_out_line();
  }
  // The system's reason in the middle is not pinned down; the start and the ending are checked
  // separately.
  EXPECT_EQ(line.rfind("signed out; the sealed file could not be removed (session.enc: ", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(no_token_ending)) << line;
}

TEST_F(Surface, CopyDiagnosticsPutsTheReportOnTheClipboard) {
  FakeClipboard board;
  ctx.os.clipboard = borrowed(board);
  ctx.logger.log_line("earlier line");
  auto [ok, value] = invoke("copy_diagnostics", nullptr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  ASSERT_TRUE(board.text);
  // rfind with position 0 tests for a prefix; what follows "build " is left open.
  EXPECT_EQ(board.text->rfind(std::string("Tolvane ") + build::version + " (linux) build ", 0), 0u);
  // The log section of the report begins with the oldest line, here the one written before the
  // command ran.
  EXPECT_NE(board.text->find("--- logs ---\n" + ctx.logger.dump()[0] + "\n"), std::string::npos);
  EXPECT_EQ(ctx.logger.dump().back().substr(9), "diagnostics copied to clipboard");
}
