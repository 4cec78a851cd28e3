/*
 * Feeds arbitrary bytes to the requirements decoder through the shared round-trip helper.
 */
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz_roundtrip(data, size, skerrow::wire::decode_requirements);
  return 0;
}
