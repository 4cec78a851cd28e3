#pragma once
// The system opener: hands a URL to the desktop's default handler (xdg-open).
#include <chrono>
#include <string>

#include "common/result.h"

namespace platform {

// How long the opener's verdict is awaited. xdg-open ends at once when it cannot open the URL,
// and soon after handing it to a running browser; it may also run as long as the browser it
// started, so one still running after this long has opened the URL.
inline constexpr std::chrono::milliseconds kOpenerVerdictWait{4000};

// Starts xdg-open with the URL as its one argument, without a shell, and waits up to `wait` for it
// to end. Fails with the reason when it could not be started, or ended with a failure status or
// by a signal. Blocks: never call it on the GTK main thread.
Result<> open_url(const std::string& url, std::chrono::milliseconds wait = kOpenerVerdictWait);

}  // namespace platform
