#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace postern::testing {

/// A fresh directory /tmp/<name>-XXXXXX, removed with everything below it when the test ends.
class TempDir {
 public:
  explicit TempDir(std::string_view name = "postern") {
    std::string pattern = "/tmp/" + std::string(name) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Undo permission changes so that removal can descend everywhere.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// Writes (or appends) `content` to path()/relative, making the folders on the way.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content,
                              bool append = false) const {
    std::filesystem::path full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    // POSIX calls rather than streams: UBSan's vptr check misreads the stream objects of the
    // uninstrumented standard library in the sanitizer build.
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) std::abort();
    while (!content.empty()) {
      ssize_t n = ::write(fd, content.data(), content.size());
      if (n <= 0) std::abort();
      content.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    return full;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace postern::testing
