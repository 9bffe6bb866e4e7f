#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace postern::static_content {

/// "inline" for what a browser shows in place (text, image, audio, video and the
/// JSON, JavaScript, WebAssembly and XHTML application types), "attachment" otherwise.
/// content_type is lower case.
constexpr std::string_view disposition_for(std::string_view content_type) {
  const size_t slash = content_type.find('/');
  const std::string_view type = content_type.substr(0, slash);
  std::string_view subtype = slash == std::string_view::npos ? std::string_view{} : content_type.substr(slash + 1);
  subtype = subtype.substr(0, subtype.find('+'));
  if (type == "text" || type == "image" || type == "audio" || type == "video") return "inline";
  if (type == "application" &&
      (subtype == "json" || subtype == "javascript" || subtype == "wasm" || subtype == "xhtml")) {
    return "inline";
  }
  return "attachment";
}

/// True when every byte of a file name is printable ASCII other than '"' and '\\': such a name
/// is valid UTF-8, needs no escape and no extended form, and goes into the value as it is.
bool is_plain_filename(std::string_view name);

/// The stored filename: line feed, vertical tab, form feed and carriage return as %0A..%0D.
std::string escape_filename_controls(std::string_view name);

/// Most bytes that the header value of these parts can take (each byte escaped or encoded).
size_t content_disposition_capacity(std::string_view disposition, std::string_view filename,
                                    const std::optional<std::string>& extended_filename);

/// Writes the header value into out, which has room for content_disposition_capacity bytes:
/// disposition, the quoted filename and, when there is one, filename* with the RFC 3986
/// encoding of the extended (UTF-8) name. Returns the number of bytes written.
size_t write_content_disposition(char* out, std::string_view disposition, std::string_view filename,
                                 const std::optional<std::string>& extended_filename);

/// The same value as a string.
std::string content_disposition_value(std::string_view disposition, std::string_view filename,
                                      const std::optional<std::string>& extended_filename);

/// True when a header value holds only horizontal tab and bytes from 0x20 up, except 0x7F.
bool is_sendable_header_value(std::string_view value);

}  // namespace postern::static_content
