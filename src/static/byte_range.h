#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace postern::static_content {

/// A non-empty run of bytes inside a file of known size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

/// What a Range value selects in a file.
struct RangeOutcome {
  enum class Kind : uint8_t { ranges, invalid, unsatisfiable };
  Kind kind = Kind::ranges;
  std::vector<ByteRange> ranges;  // header order, unsorted and unmerged; may be empty
};

/// Parses the first line of a Range header against a file of `size` bytes. A suffix range
/// of an empty file selects nothing and counts as unsatisfiable.
RangeOutcome parse_range(std::string_view value, uint64_t size);

}  // namespace postern::static_content
