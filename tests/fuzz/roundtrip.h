#pragma once
// Shared body of the envelope fuzz targets: any input decodes or is refused without a crash, and
// whatever decodes encodes back to bytes that decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "skerrow/wire.h"

template <class Decode>
auto fuzz_roundtrip(const std::uint8_t* data, std::size_t size, Decode decode) {
  auto rec = decode(std::span<const std::uint8_t>(data, size));
  if (rec) {
    const skerrow::Bytes again = skerrow::wire::encode(*rec);
    auto twice = decode(again);
    if (!twice || !(*twice == *rec)) std::abort();
  }
  return rec;
}
