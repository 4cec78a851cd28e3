// The envelopes the sandbox writes for guests (fetch response, seed) and the price envelope, as a
// guest's decoder would meet them; the first byte picks the decoder.
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skerrow::wire;
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: (void)fuzz_roundtrip(data + 1, size - 1, decode_fetch_response); break;
    case 1: (void)fuzz_roundtrip(data + 1, size - 1, decode_seed); break;
    default: (void)decode_price(std::span<const std::uint8_t>(data + 1, size - 1));
  }
  return 0;
}
