#pragma once

#include <span>
#include <string_view>

#include "static/content_type_table.h"

namespace postern::testing {

/// The rows the generator wrote, read by the tests apart from the table's hash lookup: the
/// plain list a lookup is held to.
inline constexpr static_content::ContentTypeTable::Row content_type_rows[] = {
#include "static/content_type_table.inc"
};

/// The row of a lower-case key found by walking every row, or nullptr.
inline const static_content::ContentTypeTable::Row* find_content_type_row(std::string_view key) {
  for (const auto& row : content_type_rows) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

}  // namespace postern::testing
