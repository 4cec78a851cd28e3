#include "context/platform_services.h"

UrlOpener no_url_opener() {
  return [](const std::string&) -> std::optional<std::string> { return "no URL opener"; };
}
