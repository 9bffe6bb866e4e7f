/*
 * Builds a file's entity tag and modification date from its inode, size and time, and tests a
 * request's conditional fields against them. ValidatorsMemo calls compute_validators only when
 * those numbers change and keeps the result with its formatted date. On the request side, the
 * parsers turn header lines into tags and dates, and the evaluate functions and if_range_holds
 * compare these with the Validators. The parsed tags are views into the header bytes, so the
 * request must outlive them.
 */
#include "static/validators.h"

#include <bit>

#include "http/http_date.h"
#include "http/text.h"

namespace postern::static_content {

using http::is_visible_text;
using http::trim_blanks;

namespace {
using http::byte_ones;
using http::store_word;

// The eight hex digits of a 32-bit value as the bytes of a word, most significant digit first
// in memory: each nibble is spread to a byte and turned into its character, all at once.
uint64_t hex_digits(uint32_t value) {
  uint64_t v = value;
  v = (v | v << 16) & 0x0000FFFF0000FFFFu;
  v = (v | v << 8) & 0x00FF00FF00FF00FFu;
  v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Fu;
  const uint64_t letters = ((v + 6 * byte_ones) >> 4) & byte_ones;  // 1 in each byte from 10 up
  // For 0x1a the two lowest bytes hold 1 and 10: 48 + 1 is '1', and 48 + 10 + 39 is 'a', giving
  // "0000001a" after the swap.
  v += '0' * byte_ones + letters * ('a' - '0' - 10);
  return std::byteswap(v);
}

// Writes value in lower-case hex without leading zeros ("0" for zero) and returns the end.
// The digits go out in whole words, so up to eight bytes from `out` are written even for
// fewer digits; later writes cover the excess.
char* put_hex(char* out, uint64_t value) {
  // Bits are rounded up to whole digits: 0x1a has 59 leading zero bits, so (67 - 59) / 4 = 2. Zero
  // would come out as no digits, hence its own case.
  const int count = value == 0 ? 1 : (67 - std::countl_zero(value)) / 4;
  const uint64_t low = hex_digits(static_cast<uint32_t>(value));
  if (count <= 8) {
    store_word(out, low >> (8 * (8 - count)));
  } else {
    // The shift drops the upper half's leading zeros; with 9 digits one remains. The low word must
    // be stored second, as it overwrites the excess bytes of this one.
    store_word(out, hex_digits(static_cast<uint32_t>(value >> 32)) >> (8 * (16 - count)));
    store_word(out + count - 8, low);
  }
  return out + count;
}

bool is_etagc(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

bool all_etagc(std::string_view text) {
  for (char c : text) {
    if (!is_etagc(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Adds the tags of one line (split at ",") to the list.
void add_tags(std::string_view line, std::vector<EntityTag>& tags) {
  while (true) {
    const size_t comma = line.find(',');
    const std::string_view piece = trim_blanks(line.substr(0, comma));
    if (!piece.empty()) {
      if (auto tag = parse_entity_tag(piece)) tags.push_back(*tag);
    }
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

bool is_any(std::string_view first_line) { return is_visible_text(first_line) && trim_blanks(first_line) == "*"; }
}  // namespace

Validators compute_validators(uint64_t inode, uint64_t size, std::optional<FileTime> modified) {
  Validators v;
  // Without a usable time neither validator is formed; a negative one would also turn into a huge
  // unsigned number below.
  if (!modified || modified->seconds < 0) return v;
  char* at = v.etag_;
  *at++ = '"';
  at = put_hex(at, inode);
  *at++ = ':';
  at = put_hex(at, size);
  *at++ = ':';
  at = put_hex(at, static_cast<uint64_t>(modified->seconds));
  *at++ = ':';
  at = put_hex(at, modified->nanoseconds);
  *at++ = '"';
  // Inode 26, size 255 and time 16 s give "1a:ff:10:0", 12 bytes with the quotes. A nonzero size
  // is what makes etag() report a tag.
  v.etag_size_ = static_cast<uint8_t>(at - v.etag_);
  // A time too late for an HTTP date still keeps its entity tag.
  if (modified->seconds <= http::latest_http_date) v.last_modified = modified->seconds;
  return v;
}

const Validators& ValidatorsMemo::of(uint64_t inode, uint64_t size, std::optional<FileTime> modified) {
  // The returned reference is to the memo's own member, so the next call with other numbers
  // overwrites it.
  if (known_ && inode == inode_ && size == size_ && modified == modified_) return validators_;
  validators_ = compute_validators(inode, size, modified);
  if (validators_.last_modified) http::format_imf_fixdate(*validators_.last_modified, date_);
  known_ = true;
  inode_ = inode;
  size_ = size;
  modified_ = modified;
  return validators_;
}

std::optional<EntityTag> parse_entity_tag(std::string_view piece) {
  // The length check keeps a lone quote from serving as both the opening and the closing one.
  if (piece.size() < 2 || piece.back() != '"') return std::nullopt;
  if (piece.front() == '"') {
    const std::string_view text = piece.substr(1, piece.size() - 2);
    if (all_etagc(text)) return EntityTag{false, text};
  }
  if (piece.size() >= 4 && piece.starts_with("W/\"")) {
    const std::string_view text = piece.substr(3, piece.size() - 4);
    if (all_etagc(text)) return EntityTag{true, text};
  }
  return std::nullopt;
}

std::optional<TagCondition> parse_tag_condition(const http::Request& request, std::string_view name) {
  const auto first = request.header(name);
  if (!first) return std::nullopt;
  // Only the first line can be "*", and then later lines are not looked at.
  if (is_any(*first)) return TagCondition{true, {}};
  TagCondition condition;
  bool usable = true;
  request.for_each_value(name, [&](std::string_view line) {
    if (!usable) return;
    if (!is_visible_text(line)) {
      usable = false;
      return;
    }
    add_tags(line, condition.tags);
  });
  // One unusable line voids the whole field, as if absent. A readable field with no valid tag
  // instead yields an empty list, which fails If-Match.
  if (!usable) return std::nullopt;
  return condition;
}

std::optional<int64_t> parse_date_condition(const http::Request& request, std::string_view name) {
  const auto first = request.header(name);
  if (!first || first->empty() || !is_visible_text(*first)) return std::nullopt;
  return http::parse_http_date(trim_blanks(*first));
}

bool has_conditions(const http::Request& request) {
  for (const auto& field : request.fields) {
    if (field.name.starts_with("if-") || field.name == "range") return true;
  }
  return false;
}

bool evaluate_preconditions(const http::Request& request, const Validators& validators) {
  if (auto if_match = parse_tag_condition(request, "if-match"); if_match && !if_match->any) {
    bool matched = false;
    // etag_text() is empty when there is no tag and would equal a client's "" tag, so presence is
    // tested first.
    if (validators.etag()) {
      const std::string_view ours = validators.etag_text();
      for (const auto& tag : if_match->tags) {
        if (!tag.weak && tag.text == ours) {
          matched = true;
          break;
        }
      }
    }
    if (!matched) return true;
  }
  // Reached also after If-Match was "*" or matched, so a later modification date can still fail
  // the request.
  const auto since = parse_date_condition(request, "if-unmodified-since");
  return since && validators.last_modified && *validators.last_modified > *since;
}

bool evaluate_not_modified(const http::Request& request, const Validators& validators) {
  if (auto if_none_match = parse_tag_condition(request, "if-none-match")) {
    if (if_none_match->any) return true;
    if (validators.etag()) {
      const std::string_view ours = validators.etag_text();
      for (const auto& tag : if_none_match->tags) {
        // Weakness is ignored here, unlike in If-Match: W/"x" matches "x".
        if (tag.text == ours) return true;
      }
    }
  }
  // Any If-None-Match line, usable or not, takes the decision away from the date.
  if (request.has_header("if-none-match")) return false;
  const auto since = parse_date_condition(request, "if-modified-since");
  return since && validators.last_modified && *validators.last_modified <= *since;
}

bool if_range_holds(std::string_view value, const Validators& validators, int64_t now_seconds) {
  if (!is_visible_text(value)) return false;
  const std::string_view text = trim_blanks(value);
  // Text that parses as a tag is settled here and never tried as a date.
  if (const auto tag = parse_entity_tag(text)) {
    return !tag->weak && validators.etag() && tag->text == validators.etag_text();
  }
  const auto date = http::parse_http_date(text);
  // The date must be equal, not merely later. A file modified at second 100 fails while the clock
  // reads 100 and passes from 101.
  return date && validators.last_modified && *date == *validators.last_modified &&
         *validators.last_modified < now_seconds;
}

}  // namespace postern::static_content
