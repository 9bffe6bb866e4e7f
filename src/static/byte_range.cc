/*
 * Splits the value at commas and has parse_piece turn each piece into a start and length clamped
 * to the file. One malformed piece rejects the whole value at once, while a piece beyond the file
 * is only remembered and decides the result when no other piece selected anything.
 */
#include "static/byte_range.h"

#include <algorithm>

#include "http/text.h"

namespace postern::static_content {

namespace {
enum class Piece : uint8_t { range, invalid, unsatisfiable };

Piece parse_piece(std::string_view piece, uint64_t size, ByteRange& out) {
  const size_t dash = piece.find('-');
  if (dash == std::string_view::npos) return Piece::invalid;
  const std::string_view first = http::trim_blanks(piece.substr(0, dash));
  const std::string_view last = http::trim_blanks(piece.substr(dash + 1));
  if (first.empty()) {
    const auto suffix = http::parse_decimal(last);
    if (!suffix) return Piece::invalid;
    if (*suffix == 0 || size == 0) return Piece::unsatisfiable;
    // A suffix longer than the file selects all of it: "-500" of 200 bytes gives length 200, start
    // 0.
    out.length = std::min(*suffix, size);
    out.start = size - out.length;
    return Piece::range;
  }
  const auto start = http::parse_decimal(first);
  if (!start) return Piece::invalid;
  // Past this check size is at least 1, so size - 1 cannot wrap.
  if (*start >= size) return Piece::unsatisfiable;
  uint64_t end = size - 1;
  if (!last.empty()) {
    const auto given = http::parse_decimal(last);
    if (!given || *given < *start) return Piece::invalid;
    end = std::min(*given, size - 1);
  }
  out.start = *start;
  // Both ends are inclusive: "0-99" has length 100.
  out.length = end - *start + 1;
  return Piece::range;
}
}  // namespace

std::optional<std::vector<ByteRange>> parse_range(std::string_view value, uint64_t size) {
  std::optional<std::vector<ByteRange>> ranges(std::in_place);
  if (value.empty()) return ranges;
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string_view rest = value.substr(6);
  bool dropped = false;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = http::trim_blanks(rest.substr(0, comma));
    if (!piece.empty()) {
      ByteRange range;
      switch (parse_piece(piece, size, range)) {
        case Piece::range: ranges->push_back(range); break;
        case Piece::unsatisfiable: dropped = true; break;
        case Piece::invalid: return std::nullopt;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Blank pieces never set dropped, so "bytes=," still returns an empty list.
  if (ranges->empty() && dropped) return std::nullopt;
  return ranges;
}

}  // namespace postern::static_content
