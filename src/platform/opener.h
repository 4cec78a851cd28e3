#pragma once
// The system opener: hands a URL to the desktop's default handler (xdg-open).
#include <string>

#include "common/result.h"

namespace platform {

// Starts xdg-open with the URL as its one argument, without a shell, and does not wait for it.
// Fails with the reason when it could not be started.
Result<> open_url(const std::string& url);

}  // namespace platform
