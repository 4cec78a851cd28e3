/*
 * Validates, repairs, counts and trims UTF-8 by walking the bytes one sequence at a time.
 * Validation, the lossy copy and trimming share one strict sequence check; the lossy copy adds a
 * second scan that sizes each bad stretch. Decoding checks nothing, so it is given only lengths
 * that the strict check accepted.
 */
#include "common/utf8.h"

#include <cstdint>

namespace {

// Length of the valid sequence starting at `i`, or 0 when the bytes there are not valid UTF-8.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t len;
  // These bounds apply to the second byte alone; later bytes take the full 80 to BF. E0 80 80
  // fails here because 80 is below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Has to precede the reads below, which would otherwise run past the end of the view when a
  // sequence is cut short.
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return len;
}

// Length of the longest prefix of a valid sequence at `i` (at least 1): what one U+FFFD replaces.
std::size_t invalid_span(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  // E2 82 41 gives 2, so one replacement covers E2 82 and 41 is read afresh; E0 80 gives 1, as 80
  // is below A0.
  std::size_t k = 1;
  if (i + k < s.size() && at(i + k) >= lo && at(i + k) <= hi) {
    ++k;
    while (k < len && i + k < s.size() && at(i + k) >= 0x80 && at(i + k) <= 0xBF) ++k;
  }
  return k;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (len == 1) return at(i);
  // The mask strips the length bits from the lead byte: E2 80 83 starts as 2, becomes 0x80, then
  // 0x2003.
  std::uint32_t cp = at(i) & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (at(i + k) & 0x3F);
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = valid_sequence(bytes, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

bool utf8_valid(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = valid_sequence(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_span(bytes, i);
    }
  }
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, without validating.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = valid_sequence(text, begin);
    if (len == 0 || !is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Backs up over continuation bytes to a possible lead byte, stopping at `begin`. The sequence
    // there must end exactly at `end`, so stray bytes stop the trim and are kept.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = valid_sequence(text, start);
    if (len != end - start || !is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}
