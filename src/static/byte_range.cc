#include "static/byte_range.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "static/validators.h"

namespace postern::static_content {

namespace {
// One or more ASCII digits whose value fits in 64 bits.
std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class Piece : uint8_t { range, invalid, unsatisfiable };

Piece parse_piece(std::string_view piece, uint64_t size, ByteRange& out) {
  const size_t dash = piece.find('-');
  if (dash == std::string_view::npos) return Piece::invalid;
  const std::string_view first = trim_blanks(piece.substr(0, dash));
  const std::string_view last = trim_blanks(piece.substr(dash + 1));
  if (first.empty()) {
    const auto suffix = parse_number(last);
    if (!suffix) return Piece::invalid;
    if (*suffix == 0 || size == 0) return Piece::unsatisfiable;
    out.length = std::min(*suffix, size);
    out.start = size - out.length;
    return Piece::range;
  }
  const auto start = parse_number(first);
  if (!start) return Piece::invalid;
  if (*start >= size) return Piece::unsatisfiable;
  uint64_t end = size - 1;
  if (!last.empty()) {
    const auto given = parse_number(last);
    if (!given || *given < *start) return Piece::invalid;
    end = std::min(*given, size - 1);
  }
  out.start = *start;
  out.length = end - *start + 1;
  return Piece::range;
}
}  // namespace

RangeOutcome parse_range(std::string_view value, uint64_t size) {
  RangeOutcome outcome;
  if (value.empty()) return outcome;
  if (!value.starts_with("bytes=")) return {RangeOutcome::Kind::invalid, {}};
  std::string_view rest = value.substr(6);
  bool dropped = false;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = trim_blanks(rest.substr(0, comma));
    if (!piece.empty()) {
      ByteRange range;
      switch (parse_piece(piece, size, range)) {
        case Piece::range: outcome.ranges.push_back(range); break;
        case Piece::unsatisfiable: dropped = true; break;
        case Piece::invalid: return {RangeOutcome::Kind::invalid, {}};
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (outcome.ranges.empty() && dropped) outcome.kind = RangeOutcome::Kind::unsatisfiable;
  return outcome;
}

}  // namespace postern::static_content
