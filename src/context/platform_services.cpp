/*
 * Supplies the placeholder opener, whose calls fail with a fixed reason.
 */
#include "context/platform_services.h"

UrlOpener no_url_opener() {
  return [](const std::string&) -> Result<> { return fail("no URL opener"); };
}
