#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace postern::testing {

/// How many threads of this process carry `name`, as the system shows them: a thread that
/// has ended is no longer counted, whether or not it was joined.
inline size_t count_threads_named(std::string_view name) {
  size_t count = 0;
  std::error_code error;
  // A thread may end while the folder is read: its entry or its name is then just missing.
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string shown;
    if (std::getline(comm, shown) && shown == name) ++count;
  }
  return count;
}

}  // namespace postern::testing
