#pragma once

#include <optional>
#include <string_view>

#include "http/message.h"

namespace postern::testing {

/// The first value of a response field, read back from the text the fields are sent as: what
/// a client finds in the head. `lower_name` is lower case, as the fields store every name.
inline std::optional<std::string_view> field_value(const http::HeaderFields& fields, std::string_view lower_name) {
  std::optional<std::string_view> found;
  fields.for_each_line([&](std::string_view line) {
    const size_t colon = line.find(':');
    if (!found && line.substr(0, colon) == lower_name) found = line.substr(colon + 2);
  });
  return found;
}

inline std::optional<std::string_view> field_value(const http::Response& response, std::string_view lower_name) {
  return field_value(response.headers, lower_name);
}

}  // namespace postern::testing
