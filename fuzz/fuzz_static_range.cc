// Property: every range parse_range yields is non-empty and lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "static/byte_range.h"

using postern::static_content::parse_range;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t file_size;
  std::memcpy(&file_size, data, sizeof file_size);
  // Small sizes make the interesting edges (0, 1, clamping) common.
  if (file_size & 1) file_size = (file_size >> 1) % 2048;
  const std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
  const auto ranges = parse_range(value, file_size);
  if (!ranges) return 0;
  for (const auto& r : *ranges) {
    if (r.length == 0 || r.start >= file_size || r.length > file_size - r.start) std::abort();
  }
  return 0;
}
