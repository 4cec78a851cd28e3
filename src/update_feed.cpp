// The update feed, signing key and install limit of this build, fixed when it is configured.
#include "update_feed.h"

#include <cstdlib>

#include "build_config.h"

#ifndef TOLVANE_UPDATE_FEED_URL
#define TOLVANE_UPDATE_FEED_URL ""
#endif
#ifndef TOLVANE_UPDATE_INSTALL_LIMIT_MS
#define TOLVANE_UPDATE_INSTALL_LIMIT_MS 900000
#endif
#ifdef TOLVANE_UPDATE_TEST_BUILD
// The test build trusts the test key pair, whose secret half only the test backend holds.
#include "update_test_key.h"
#endif

SelfUpdateConfig program_update_config() {
  SelfUpdateConfig config;
  config.updater.current_version = build::version;
  config.updater.endpoint = TOLVANE_UPDATE_FEED_URL;
  if (config.updater.endpoint.empty()) config.updater.endpoint = std::string(build::site_url) + "/updates/latest.json";
  config.updater.public_key = build::updater_pubkey;
  config.install_limit = std::chrono::milliseconds(TOLVANE_UPDATE_INSTALL_LIMIT_MS);
#ifdef TOLVANE_UPDATE_TEST_BUILD
  config.updater.public_key = kTestUpdaterPublicKey;
  // The test backend listens on a port chosen when the test starts.
  if (const char* feed = std::getenv("TOLVANE_TEST_UPDATE_FEED")) config.updater.endpoint = feed;
  if (const char* first = std::getenv("TOLVANE_TEST_UPDATE_FIRST_CHECK_MS")) config.first_check = std::chrono::milliseconds(std::atol(first));
#endif
  return config;
}
