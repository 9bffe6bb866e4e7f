#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/status.h"
#include "http/text.h"
#include "runtime/error.h"
#include "runtime/frame_pool.h"
#include "runtime/task.h"

namespace postern::http {

enum class Version : uint8_t { http_1_0, http_1_1 };

/// One request header field; the name is lower case, the value byte for byte as received.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

/// A request head. Its views point into its own storage, which the HTTP/1 layer fills and
/// reuses from request to request, so a parsed head costs no allocation once warm.
class Request {
 public:
  std::string_view method;
  std::string_view target;  // path and query as received, without a fragment
  std::string_view path;
  std::string_view query;  // without the "?"; empty when there is none
  Version version = Version::http_1_1;
  std::vector<HeaderField> fields;  // arrival order, several occurrences kept

  /// First value of a field (name in lower case), without allocating.
  std::optional<std::string_view> header(std::string_view lower_name) const {
    for (const auto& f : fields) {
      if (f.name == lower_name) return f.value;
    }
    return std::nullopt;
  }
  bool has_header(std::string_view lower_name) const { return header(lower_name).has_value(); }

  /// Calls fn(value) for every occurrence of a field, in arrival order.
  template <typename Fn>
  void for_each_value(std::string_view lower_name, Fn&& fn) const {
    for (const auto& f : fields) {
      if (f.name == lower_name) fn(f.value);
    }
  }

  /// The bytes that the views point into (owned by the request).
  std::string storage;
};

/// The header fields of a response, kept as the text they are sent as ("name: value"
/// CR LF each, names in lower case, in the order added), so a head takes them in one copy.
/// Values go out as given: callers add only values they built or checked. The text stays
/// inside the object up to `inline_capacity` bytes, so a response costs no allocation.
class HeaderFields {
 public:
  static constexpr size_t inline_capacity = 384;

  /// Fields the HTTP/1 writer treats specially, noted as they are added.
  enum Role : uint8_t {
    date = 1 << 0,            // replaces the writer's own date line
    content_length = 1 << 1,  // kept on 304 only
    framing = 1 << 2,         // connection or transfer-encoding: always dropped
  };

  HeaderFields() = default;
  HeaderFields(const HeaderFields& other) { *this = other; }
  HeaderFields(HeaderFields&& other) noexcept { *this = std::move(other); }
  HeaderFields& operator=(const HeaderFields& other);
  HeaderFields& operator=(HeaderFields&& other) noexcept;

  /// Appends a field, keeping earlier ones of the same name.
  void add(std::string_view name, std::string_view value);
  /// `add` for a name known to be lower case already (the server's own names): no folding.
  /// Inline, so that a literal name is copied and classified at compile time.
  void add_lower_case(std::string_view lower_name, std::string_view value) {
    const size_t end = size_ + lower_name.size() + value.size() + 4;
    char* at = end <= capacity_ ? data() + size_ : grow_to(end);
    append_line(put_bytes(at, lower_name), lower_name, value);
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  /// Every field as sent, each line ending in CR LF.
  std::string_view wire() const { return {data(), size_}; }
  /// The Role bits of the fields present.
  uint8_t roles() const { return roles_; }
  /// The Role of a field name (lower case), 0 for an ordinary one.
  static constexpr uint8_t role_of(std::string_view lower_name) {
    switch (lower_name.size()) {
      case 4: return lower_name == "date" ? date : 0;
      case 10: return lower_name == "connection" ? framing : 0;
      case 14: return lower_name == "content-length" ? content_length : 0;
      case 17: return lower_name == "transfer-encoding" ? framing : 0;
      default: return 0;
    }
  }

  /// Calls fn(line) for every field line, without its CR LF.
  template <typename Fn>
  void for_each_line(Fn&& fn) const {
    std::string_view rest = wire();
    while (!rest.empty()) {
      const size_t end = rest.find("\r\n");
      fn(rest.substr(0, end));
      rest.remove_prefix(end + 2);
    }
  }

 private:
  const char* data() const { return heap_ ? heap_.get() : inline_; }
  char* data() { return heap_ ? heap_.get() : inline_; }
  char* grow_to(size_t size);
  // Completes a line whose name ends at `at`, and notes the field.
  void append_line(char* at, std::string_view lower_name, std::string_view value) {
    *at++ = ':';
    *at++ = ' ';
    at = put_bytes(at, value);
    *at++ = '\r';
    *at++ = '\n';
    size_ = static_cast<uint32_t>(at - data());
    ++count_;
    roles_ |= role_of(lower_name);
  }

  std::unique_ptr<char[]> heap_;
  uint32_t size_ = 0;
  uint32_t capacity_ = inline_capacity;
  uint16_t count_ = 0;
  uint8_t roles_ = 0;
  char inline_[inline_capacity];
};

/// The bytes of a chunk (the piece of a file one blocking read gave): a block from the pool of the thread that takes
/// it, given back to the pool of the thread that drops it.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  static ChunkBuffer pooled(size_t size) {
    ChunkBuffer buffer;
    buffer.data_ = static_cast<char*>(runtime::allocate_block(size));
    buffer.size_ = size;
    return buffer;
  }
  ChunkBuffer(ChunkBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~ChunkBuffer() { reset(); }

  char* get() const { return data_; }

 private:
  void reset() noexcept {
    if (data_ != nullptr) runtime::deallocate_block(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  char* data_ = nullptr;
  size_t size_ = 0;
};

/// One chunk of a streamed body, in a buffer of exactly its size, handed on without a copy.
struct Chunk {
  ChunkBuffer data;
  size_t size = 0;
};

/// A body of known length whose chunks are awaited one at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  /// The next chunk; a chunk of size 0 means the body has ended. An error ends the body
  /// short of its announced length.
  virtual runtime::Task<runtime::Result<Chunk>> next() = 0;
};

struct Body {
  enum class Kind : uint8_t { none, empty, bytes, stream };
  Kind kind = Kind::none;
  std::string bytes;                   // Kind::bytes
  std::unique_ptr<BodyStream> stream;  // Kind::stream
  uint64_t stream_length = 0;          // Kind::stream

  static Body none() { return {}; }
  static Body empty() { return Body{Kind::empty}; }
  static Body text(std::string b) { return Body{Kind::bytes, std::move(b)}; }
  static Body streamed(std::unique_ptr<BodyStream> s, uint64_t length) {
    return Body{Kind::stream, {}, std::move(s), length};
  }
  /// Bytes announced by the head (0 for none and empty).
  uint64_t length() const {
    switch (kind) {
      case Kind::bytes: return bytes.size();
      case Kind::stream: return stream_length;
      default: return 0;
    }
  }
};

struct Response {
  uint16_t status = status::ok;
  HeaderFields headers;
  Body body = Body::empty();
};

/// The empty-bodied answer used for 404 and 401-style refusals.
inline Response empty_response(uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

/// A "text/plain; charset=utf-8" answer with a fixed message.
Response text_response(uint16_t status, std::string message);

}  // namespace postern::http
