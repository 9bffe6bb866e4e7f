/*
 * Keeps response header fields as one text, inside the object until it outgrows the inline array
 * and then in a heap block. Adding works out the line's end, makes room and writes in place;
 * copies and moves carry the text with its count and role bits.
 */
#include "http/message.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "http/text.h"

namespace postern::http {

HeaderFields& HeaderFields::operator=(const HeaderFields& other) {
  if (this == &other) return *this;
  // Cleared first, so growing copies no old text and returns the buffer's start.
  size_ = 0;
  std::memcpy(grow_to(other.size_), other.data(), other.size_);
  size_ = other.size_;
  count_ = other.count_;
  roles_ = other.roles_;
  return *this;
}

HeaderFields& HeaderFields::operator=(HeaderFields&& other) noexcept {
  if (this == &other) return *this;
  if (other.heap_) {
    heap_ = std::move(other.heap_);
    capacity_ = other.capacity_;
  } else {
    heap_.reset();
    capacity_ = inline_capacity;
    std::memcpy(inline_, other.inline_, other.size_);
  }
  size_ = other.size_;
  count_ = other.count_;
  roles_ = other.roles_;
  // Its heap block is gone, so a larger capacity would let a later add overrun the inline array.
  other.capacity_ = inline_capacity;
  other.size_ = other.count_ = other.roles_ = 0;
  return *this;
}

// Room for `size` bytes in all, keeping the bytes held so far; returns where they end.
char* HeaderFields::grow_to(size_t size) {
  if (size > capacity_) {
    // From 384, needing 400 gives 768 and needing 1000 gives 1000.
    const size_t capacity = std::max(size, 2 * static_cast<size_t>(capacity_));
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(bigger.get(), data(), size_);
    heap_ = std::move(bigger);
    capacity_ = static_cast<uint32_t>(capacity);
  }
  return data() + size_;
}

void HeaderFields::add(std::string_view name, std::string_view value) {
  const size_t end = size_ + name.size() + value.size() + 4;
  char* at = end <= capacity_ ? data() + size_ : grow_to(end);
  copy_lowered(at, name);
  // The lowered copy is passed, since role_of matches lower case only.
  append_line(at + name.size(), std::string_view(at, name.size()), value);
}

Response text_response(uint16_t status, std::string message) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = Body::text(std::move(message));
  return r;
}

}  // namespace postern::http
