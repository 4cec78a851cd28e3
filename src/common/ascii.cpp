/*
 * Classifies characters by explicit ASCII ranges, so the locale has no influence and other bytes
 * are neither trimmed nor case-folded.
 */
#include "common/ascii.h"

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  // Finds at least the character at first, so it cannot be npos: " ab " gives 1 and 2, hence
  // length 2.
  auto last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
