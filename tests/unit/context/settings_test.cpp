/*
 * Checks how settings travel between the Settings struct and its JSON file: the exact text
 * written, the forms accepted when reading, and what becomes of a file that cannot be used.
 * read_settings_file returns the settings together with an optional reason for ignoring the file,
 * load_settings turns such a reason into a log line, and persist_settings writes the file and
 * moves an unusable one aside first. The tests use a real file in a temporary folder, and one
 * kills a writing process to show that a save is all or nothing.
 */
#include "context/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log.h"
#include "file_bytes.h"
#include "temp_dir.h"

using nlohmann::json;

TEST(Settings, PersistWritesThePrettyFormInFieldOrder) {
  TempDir dir;
  auto path = dir.path / "settings.json";
  Settings s;
  s.theme = "light";
  s.app_lang = "fr";
  // The keys are given as b, a, c but come out as a, b, c, because nlohmann::json keeps object
  // keys sorted. The top-level fields follow a fixed order of their own.
  s.action_config = json::parse(R"({"b": 1, "a": {"x": [], "y": {}}, "c": "é"})");
  s.autostart = false;
  ASSERT_TRUE(persist_settings(path, s));
  EXPECT_EQ(read_bytes(path),
            "{\n"
            "  \"theme\": \"light\",\n"
            "  \"app_lang\": \"fr\",\n"
            "  \"action_config\": {\n"
            "    \"a\": {\n"
            "      \"x\": [],\n"
            "      \"y\": {}\n"
            "    },\n"
            "    \"b\": 1,\n"
            "    \"c\": \"é\"\n"
            "  },\n"
            "  \"autostart\": false,\n"
            "  \"settings_dirty\": false,\n"
            "  \"model_mode\": \"default\",\n"
            "  \"provider_base_url\": \"\",\n"
            "  \"local_agent\": \"\",\n"
            "  \"prefer_local\": false\n"
            "}");
  auto back = read_settings_file(path);
  EXPECT_FALSE(back.ignored);
  EXPECT_EQ(back.settings, s);
}

TEST(Settings, MissingFileGivesDefaultsWithoutComplaint) {
  TempDir dir;
  auto loaded = read_settings_file(dir.path / "settings.json");
  EXPECT_EQ(loaded.settings, Settings::defaults());
  EXPECT_FALSE(loaded.ignored);
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "settings.json"));
}

TEST(Settings, AcceptedFilesFillMissingFieldsWithDefaults) {
  struct Case {
    const char* text;
    Settings expected;
  };
  Settings light;
  light.theme = "light";
  // In the array form values go by position: theme, app_lang, then action_config. Positions left
  // out keep their defaults, so an empty array gives the defaults.
  Settings array_form;
  array_form.theme = "light";
  array_form.app_lang = "de";
  array_form.action_config = json::array({1, 2});
  // Null is a valid value for action_config, which holds any JSON, whereas a null theme makes the
  // file unusable in the next test.
  Settings null_config;
  null_config.action_config = nullptr;
  const Case cases[] = {
      {R"({"theme": "light"})", light},
      {" \n{\"theme\": \"light\", \"unknown\": 1, \"unknown\": [2]}\n ", light},  // unknown keys skipped
      {R"(["light", "de", [1, 2]])", array_form},
      {R"({"action_config": null})", null_config},
      {"[]", Settings::defaults()},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_bytes(dir.path / "settings.json", c.text);
    auto loaded = read_settings_file(dir.path / "settings.json");
    EXPECT_FALSE(loaded.ignored) << c.text << ": " << loaded.ignored.value_or("");
    EXPECT_EQ(loaded.settings, c.expected) << c.text;
  }
}

TEST(Settings, AnUnusableFileGivesTheDefaultsWholeAndIsLeftAlone) {
  // One bad field rejects the file as a whole: the valid theme beside a wrong autostart is not
  // kept. A repeated known key is refused although a repeated unknown one is skipped, and the long
  // array has ten values for nine fields. An empty file counts as unusable, unlike a missing one.
  const char* cases[] = {
      R"({"autostart": "yes", "theme": "light"})",
      R"({"theme": "light", "theme": "dark"})",
      R"({"theme": "light"} trailing)",
      R"({"theme": null})",
      R"({"prefer_local": 1})",
      R"("light")",
      R"(["light", "en", {}, true, false, "default", "", "", false, "tenth"])",
      "{\"theme\": \"\xff\"}",  // not UTF-8
      "\xEF\xBB\xBF{}",         // byte-order mark
      "",
  };
  TempDir dir;
  auto path = dir.path / "settings.json";
  for (const char* text : cases) {
    write_bytes(path, text);
    // A new logger for each text lets the count below prove exactly one line per file.
    Logger log;
    EXPECT_EQ(load_settings(path, &log), Settings::defaults()) << text;
    ASSERT_EQ(log.dump().size(), 1u) << text;
    EXPECT_NE(log.dump()[0].find("settings: ignored " + path.string() + " ("), std::string::npos);
    EXPECT_EQ(read_bytes(path), text);
  }
}

// A save killed at any moment leaves either the old or the new file, never an unusable one.
TEST(Settings, KilledSavesLeaveAUsableFile) {
  TempDir dir;
  auto path = dir.path / "settings.json";
  Settings first;
  // The 200000-character value makes a write long enough for a kill to land inside it.
  first.action_config = json::parse(R"({"long": ")" + std::string(200000, 'a') + R"("})");
  ASSERT_TRUE(persist_settings(path, first));
  // The delay runs from 500 to under 5500 microseconds: round 13 gives 500 + 5161 % 5000 = 661.
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child loops until it is killed, so it cannot return into the test framework and run the
    // remaining tests a second time.
    if (child == 0) {
      Settings s = first;
      for (int i = 0;; ++i) {
        s.theme = i % 2 ? "light" : "dark";
        (void)persist_settings(path, s);
      }
    }
    // Kill at a different point of a write each round.
    ::usleep(static_cast<useconds_t>(500 + round * 397 % 5000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped by now, so nothing is writing while the file is read. The theme is
    // not compared, since it depends on which save finished last.
    auto loaded = read_settings_file(path);
    ASSERT_FALSE(loaded.ignored) << "round " << round << ": " << *loaded.ignored;
    EXPECT_EQ(loaded.settings.action_config, first.action_config);
  }
}

TEST(Settings, AnUnusableFileIsMovedAsideBeforeASaveReplacesIt) {
  TempDir dir;
  auto path = dir.path / "settings.json";
  write_bytes(path, "{\"theme\": \"light\", \"autostart\": \"yes\"}");
  Logger log;
  ASSERT_TRUE(persist_settings(path, Settings::defaults(), &log));
  EXPECT_FALSE(read_settings_file(path).ignored);
  // The end of the kept file's name is not known beforehand, so it is found by its prefix.
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    if (entry.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_bytes(kept[0]), "{\"theme\": \"light\", \"autostart\": \"yes\"}");
  ASSERT_EQ(log.dump().size(), 1u);
  EXPECT_EQ(log.dump()[0].substr(9), "settings: unusable settings.json kept as " + kept[0].filename().string());

  // A usable file is simply replaced.
  ASSERT_TRUE(persist_settings(path, Settings::defaults(), &log));
  // Still one line: the second save found a usable file and had nothing to move aside.
  EXPECT_EQ(log.dump().size(), 1u);
}
