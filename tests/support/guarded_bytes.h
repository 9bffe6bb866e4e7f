#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace postern::testing {

/// A page of bytes followed by an unreadable one: text placed here ends right before the
/// unreadable page, so a scanner that reads one byte past the end faults, in any build.
class GuardedBytes {
 public:
  GuardedBytes() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(map);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) std::abort();
  }
  ~GuardedBytes() { munmap(base_, 2 * page_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  /// Copies text to the end of the readable page and returns the copy.
  std::string_view place(std::string_view text) {
    char* at = end() - text.size();
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
  /// Room for `size` writable bytes ending at the unreadable page.
  char* room(size_t size) { return end() - size; }

 private:
  char* end() { return base_ + page_; }

  size_t page_;
  char* base_ = nullptr;
};

}  // namespace postern::testing
