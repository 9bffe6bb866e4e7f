// Property: the decoder accepts exactly the canonical padded encodings. Every encoding
// decodes back to its bytes, and every accepted text re-encodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/base64.h"
#include "tests/support/reference_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string encoded = postern::testing::encode_base64(input);
  const auto round_trip = postern::auth::base64_decode(encoded);
  if (!round_trip || *round_trip != input) std::abort();

  if (const auto decoded = postern::auth::base64_decode(input)) {
    if (postern::testing::encode_base64(*decoded) != input) std::abort();
  }
  return 0;
}
