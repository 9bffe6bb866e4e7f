#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/text.h"

namespace postern::static_content {

/// The types, and the application subtypes, that a browser shows in place. Named here once,
/// so that working dispositions out for a whole table at compile time stays cheap.
inline constexpr std::string_view shown_types[] = {"text", "image", "audio", "video"};
inline constexpr std::string_view shown_application_subtypes[] = {"json", "javascript", "wasm", "xhtml"};
inline constexpr std::string_view inline_disposition = "inline";
inline constexpr std::string_view attachment_disposition = "attachment";

/// "inline" for what a browser shows in place (text, image, audio, video and the
/// JSON, JavaScript, WebAssembly and XHTML application types), "attachment" otherwise.
/// content_type is lower case.
constexpr std::string_view disposition_for(std::string_view content_type) {
  const size_t slash = content_type.find('/');
  const std::string_view type = content_type.substr(0, slash);
  for (std::string_view shown : shown_types) {
    if (type == shown) return inline_disposition;
  }
  if (slash == std::string_view::npos || type != "application") return attachment_disposition;
  // The subtype counts up to a "+" suffix ("xhtml+xml" is "xhtml").
  const std::string_view subtype = content_type.substr(slash + 1);
  for (std::string_view shown : shown_application_subtypes) {
    if (subtype.starts_with(shown) && (subtype.size() == shown.size() || subtype[shown.size()] == '+')) {
      return inline_disposition;
    }
  }
  return attachment_disposition;
}

/// True when every byte of a file name is printable ASCII other than '"' and '\\': such a name
/// is valid UTF-8, needs no escape and no extended form, and goes into the value as it is.
bool is_plain_filename(std::string_view name);

/// The stored filename: line feed, vertical tab, form feed and carriage return as %0A..%0D.
std::string escape_filename_controls(std::string_view name);

namespace detail {
inline constexpr std::string_view quoted_opening = "; filename=\"";
inline constexpr std::string_view extended_opening = "; filename*=UTF-8''";
/// The filename with a backslash before each byte a quoted string cannot hold as it is.
char* put_escaped_filename(char* at, std::string_view filename);
/// The extended name in the RFC 3986 encoding.
char* put_encoded_filename(char* at, std::string_view extended_filename);
}  // namespace detail

/// Most bytes that the header value of these parts can take: each byte of the filename
/// escaped and of the extended name encoded, or, for a plain name (is_plain_filename, which
/// never has an extended form), exactly the bytes it takes.
inline size_t content_disposition_capacity(std::string_view disposition, std::string_view filename,
                                           const std::optional<std::string>& extended_filename, bool plain_name) {
  return disposition.size() + detail::quoted_opening.size() + (plain_name ? 1 : 2) * filename.size() + 1 +
         (extended_filename ? detail::extended_opening.size() + 3 * extended_filename->size() : 0);
}

/// Writes the header value into out, which has room for content_disposition_capacity bytes:
/// disposition, the quoted filename (a plain one copied as it is) and, when there is one,
/// filename* with the RFC 3986 encoding of the extended (UTF-8) name. Returns the number of
/// bytes written. Inline, so that the usual plain name costs no call beyond its copies.
inline size_t write_content_disposition(char* out, std::string_view disposition, std::string_view filename,
                                        const std::optional<std::string>& extended_filename, bool plain_name) {
  char* at = http::put_bytes(http::put_bytes(out, disposition), detail::quoted_opening);
  at = plain_name ? http::put_bytes(at, filename) : detail::put_escaped_filename(at, filename);
  *at++ = '"';
  if (extended_filename) {
    at = detail::put_encoded_filename(http::put_bytes(at, detail::extended_opening), *extended_filename);
  }
  return static_cast<size_t>(at - out);
}

}  // namespace postern::static_content
