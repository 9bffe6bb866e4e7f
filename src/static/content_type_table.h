#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace postern::static_content {

/// The constant extension → media type table, searched without regard to letter case
/// through a hash table that the compiler builds, so a lookup reads the extension once.
class ContentTypeTable {
 public:
  struct Row {
    std::string_view key;                  // lower-case extension
    std::array<std::string_view, 3> types;  // preferred first
    uint8_t count;                          // 1 to 3
    std::string_view preferred_lower;       // types[0] in lower case
  };

  /// The row's types, preferred first, or nothing when no key matches.
  static std::optional<std::span<const std::string_view>> lookup(std::string_view extension);
  /// The lower-case preferred type of the matching row, or nothing.
  static std::optional<std::string_view> preferred_type(std::string_view extension);

  static std::span<const Row> rows();

 private:
  static const Row* find(std::string_view extension);
};

}  // namespace postern::static_content
