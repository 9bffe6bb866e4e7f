#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_date.h"
#include "http/message.h"
#include "static/file_responder.h"

namespace postern::static_content {

/// The validators of one file response; each absent when it cannot be computed.
class Validators {
 public:
  std::optional<int64_t> last_modified;  // whole seconds since 1970

  /// The ETag header value, with its double quotes.
  std::optional<std::string_view> etag() const {
    if (etag_size_ == 0) return std::nullopt;
    return std::string_view(etag_, etag_size_);
  }
  /// The tag's text without its quotes (empty when there is no tag).
  std::string_view etag_text() const {
    return etag_size_ == 0 ? std::string_view{} : std::string_view(etag_ + 1, etag_size_ - 2);
  }

 private:
  friend Validators compute_validators(uint64_t, uint64_t, std::optional<FileTime>);
  // Two quotes, four numbers of at most 16 hex digits and three colons.
  char etag_[2 + 4 * 16 + 3];
  uint8_t etag_size_ = 0;
};

/// Strong tag "inode:size:secs:nanos" in lower-case hex and the last-modified seconds;
/// a time that a validator cannot express leaves that validator out.
Validators compute_validators(uint64_t inode, uint64_t size, std::optional<FileTime> modified);

/// The validators of the last file asked for and their Last-Modified text, formed again only
/// when one of the file's numbers changes: a responder answering for the same files over and
/// over keeps one between requests (one per thread).
class ValidatorsMemo {
 public:
  /// What compute_validators gives for these numbers.
  const Validators& of(uint64_t inode, uint64_t size, std::optional<FileTime> modified);
  /// The IMF-fixdate text of the last_modified of the validators last returned, when they have one.
  std::string_view last_modified_text() const { return {date_, http::imf_fixdate_length}; }

 private:
  bool known_ = false;
  uint64_t inode_ = 0;
  uint64_t size_ = 0;
  std::optional<FileTime> modified_;
  Validators validators_;
  char date_[http::imf_fixdate_length] = {};
};

/// One entity tag of a request, viewing the header's bytes.
struct EntityTag {
  bool weak = false;
  std::string_view text;
};

/// The parsed value of If-Match or If-None-Match.
struct TagCondition {
  bool any = false;
  std::vector<EntityTag> tags;  // header order; empty when no entry parsed
};

/// One tag from a piece with its surrounding whitespace removed, or nothing.
std::optional<EntityTag> parse_entity_tag(std::string_view piece);

/// The request's lines of the lower-case field `name`, in arrival order; nothing when there
/// are none or a line holds a byte outside tab and 0x20-0x7E.
std::optional<TagCondition> parse_tag_condition(const http::Request& request, std::string_view name);

/// The date of the first line of a date condition field, or nothing (absent or unusable).
std::optional<int64_t> parse_date_condition(const http::Request& request, std::string_view name);

/// False when the request has none of the fields that conditions and ranges read (no
/// "if-" field, no Range), so a plain request skips their evaluation.
bool has_conditions(const http::Request& request);

/// If-Match, then If-Unmodified-Since: true when the request's preconditions fail.
bool evaluate_preconditions(const http::Request& request, const Validators& validators);

/// If-None-Match, or else If-Modified-Since: true when the cached copy is still good.
bool evaluate_not_modified(const http::Request& request, const Validators& validators);

/// If-Range: true when a Range may apply under `value`, which must name this file's strong
/// entity tag (strong comparison) or equal its Last-Modified date while that date is a strong
/// validator: the second it names ended before `now_seconds`, so no later change within that
/// second can hide behind it. A weak tag, another tag or date, or other text is false.
bool if_range_holds(std::string_view value, const Validators& validators, int64_t now_seconds);

}  // namespace postern::static_content
