// Property: the encoder writes the canonical padded text, the one a strict decoder accepts
// for the bytes: it agrees with the plain reference encoder and decodes back to its input;
// any text the strict decoder accepts is what the encoder writes for the decoded bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/base64.h"
#include "tests/support/reference_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string encoded = postern::auth::base64_encode(input);
  if (encoded != postern::testing::encode_base64(input)) std::abort();
  const auto round_trip = postern::testing::decode_base64(encoded);
  if (!round_trip || *round_trip != input) std::abort();

  if (const auto decoded = postern::testing::decode_base64(input)) {
    if (postern::auth::base64_encode(*decoded) != input) std::abort();
  }
  return 0;
}
