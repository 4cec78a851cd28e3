#pragma once
// Texts written the way failure texts show them: between double quotes, with backslash escapes
// for quotes, backslashes and control characters.
#include <string>
#include <string_view>

namespace skerrow {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace skerrow
