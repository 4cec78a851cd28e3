#pragma once
// UTF-8 helpers for text that arrives from the network or a module as raw bytes.
#include <cstddef>
#include <string>
#include <string_view>

bool utf8_valid(std::string_view bytes);

// Length of the longest prefix that is valid UTF-8: up to the first invalid or incomplete sequence.
std::size_t utf8_valid_prefix(std::string_view bytes);

// The bytes decoded as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

// The text without leading and trailing Unicode white space (valid UTF-8 expected).
std::string_view trim_unicode(std::string_view text);
