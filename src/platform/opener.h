#pragma once
// The system opener: hands a URL to the desktop's default handler (xdg-open).
#include <optional>
#include <string>

namespace platform {

// Starts xdg-open with the URL as its one argument, without a shell, and does not wait for it.
// Returns the error text when it could not be started.
std::optional<std::string> open_url(const std::string& url);

}  // namespace platform
