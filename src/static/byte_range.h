#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace postern::static_content {

/// A non-empty run of bytes inside a file of known size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

/// Parses the first line of a Range header against a file of `size` bytes: the ranges it
/// selects, in header order, unsorted and unmerged (an empty list when it names none). Nothing
/// when the value is malformed, or when it names ranges and all lie beyond the file (a suffix
/// range of an empty file among them): one 416 answers both.
std::optional<std::vector<ByteRange>> parse_range(std::string_view value, uint64_t size);

}  // namespace postern::static_content
