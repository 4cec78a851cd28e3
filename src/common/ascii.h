#pragma once
// ASCII text helpers for machine-made text: identifiers in files, hex digits, query strings.
#include <string_view>

// The text without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v).
std::string_view trim_ascii(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Whether the two texts are equal when A-Z and a-z count as the same (header names, for one).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
