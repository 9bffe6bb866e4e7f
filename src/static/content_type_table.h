#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace postern::static_content {

/// The Content-Type values of the six text types that get a UTF-8 charset.
inline constexpr std::string_view with_utf8_charset[] = {
    "application/javascript; charset=utf-8",
    "text/html; charset=utf-8",
    "text/css; charset=utf-8",
    "text/plain; charset=utf-8",
    "text/csv; charset=utf-8",
    "text/tab-separated-values; charset=utf-8",
};

/// The Content-Type value of a lower-case type: one of the six with its charset, any other
/// type as it is.
constexpr std::string_view content_type_value(std::string_view content_type) {
  for (std::string_view value : with_utf8_charset) {
    if (value.size() == content_type.size() + 15 && value.starts_with(content_type)) return value;
  }
  return content_type;
}

/// The constant extension → media type table, searched without regard to letter case
/// through a hash table that the compiler builds, so a lookup reads the extension once.
class ContentTypeTable {
 public:
  struct Row {
    std::string_view key;                   // lower-case extension
    std::array<std::string_view, 3> types;  // preferred first
    uint8_t count;                          // 1 to 3
    std::string_view preferred_lower;       // types[0] in lower case
  };

  /// What a response sends for the files of a row, worked out from its preferred type.
  struct MediaType {
    std::string_view content_type_value;  // with the charset rule applied
    std::string_view disposition;
  };

  /// The MediaType of the matching row (worked out by the compiler with the table), or nothing.
  static std::optional<MediaType> media_type(std::string_view extension);

 private:
  static const Row* find(std::string_view extension);
};

}  // namespace postern::static_content
