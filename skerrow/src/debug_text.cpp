/*
 * Turns text into a double-quoted form in which quotes, backslashes and ASCII control characters
 * appear as escapes.
 */
#include "skerrow/debug_text.h"

#include <cstdio>

namespace skerrow {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the control test
  // below and UTF-8 text would be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace skerrow
