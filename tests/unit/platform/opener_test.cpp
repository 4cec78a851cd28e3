#include "platform/opener.h"

#include <gtest/gtest.h>

#include "fake_xdg_open.h"
#include "result_text.h"
#include "temp_dir.h"

// The opener's verdict is its exit status; one that keeps running (as the browser it started
// runs) has opened the URL.
TEST(OpenUrl, TheOpenersExitStatusDecides) {
  struct Case {
    const char* behaviour;
    std::chrono::milliseconds wait;
    const char* outcome;
  } cases[] = {
      {"exit 0", platform::kOpenerVerdictWait, "ok"},
      {"exit 3", platform::kOpenerVerdictWait, "the browser could not be opened: xdg-open exited with status 3"},
      {"kill -TERM $$", platform::kOpenerVerdictWait, "the browser could not be opened: xdg-open was ended by signal 15"},
      {"sleep 5; exit 4", std::chrono::milliseconds(300), "ok"},
  };
  const std::string url = "https://example.com/a?b=c&d=$(id);e f";
  for (const auto& c : cases) {
    FakeXdgOpen opener(c.behaviour);
    EXPECT_EQ(result_text(platform::open_url(url, c.wait)), c.outcome) << c.behaviour;
    // One argument, exactly as given: no shell saw it.
    EXPECT_EQ(opener.args(), "1|" + url + "|") << c.behaviour;
  }
}

TEST(OpenUrl, WithoutAnOpenerTheErrorNamesWhatIsMissing) {
  ScopedEnv env;
  TempDir empty;
  env.set("PATH", empty.path.string());
  EXPECT_EQ(result_text(platform::open_url("https://example.com")), "the browser could not be opened: xdg-open was not found");
  EXPECT_EQ(result_text(platform::open_url("-x")), "not a URL");
}
