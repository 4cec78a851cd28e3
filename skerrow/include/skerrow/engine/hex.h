// Hexadecimal text of bytes, and of their SHA-256 digest: the one spelling of both for the
// library and its engine (which builds as C++17, hence pointers and sizes rather than spans).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

enum class HexCase { Lower, Upper };

// Appends `byte` as two hexadecimal digits.
void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::Lower);

// Lower-case hexadecimal, two characters per byte.
std::string hex_lower(const void* data, std::size_t size);

// The SHA-256 digest of the bytes in lower-case hexadecimal (64 characters).
std::string sha256_hex(const void* data, std::size_t size);

}  // namespace engine
