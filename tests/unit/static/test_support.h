#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_names.h"

namespace postern::static_content::testing {

/// The shared temporary directory, with the string paths the file-level tests build on.
class TempDir : public postern::testing::TempDir {
 public:
  TempDir() : postern::testing::TempDir("postern-static") {}
  std::string path() const { return postern::testing::TempDir::path().string(); }
  std::string file(std::string_view relative, std::string_view content) const {
    return write(relative, content).string();
  }
  std::string dir(std::string_view relative) const {
    const std::string full = path() + "/" + std::string(relative);
    std::filesystem::create_directories(full);
    return full;
  }
};

/// A run of distinct bytes, so that a slice in the wrong place shows.
inline std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

/// A request whose fields view string literals (or other storage that outlives it).
inline http::Request request_with(std::initializer_list<http::HeaderField> fields, std::string_view method = "GET") {
  http::Request r;
  r.method = method;
  r.fields.assign(fields.begin(), fields.end());
  return r;
}

/// Everything a streamed body delivered before it ended.
struct Drained {
  std::vector<size_t> chunk_sizes;
  std::string bytes;
  std::optional<runtime::Error> error;
  size_t pool_threads = 0;
};

inline runtime::Task<void> drain_into(runtime::EventLoop& loop, http::BodyStream& stream, Drained& out) {
  while (true) {
    auto chunk = co_await stream.next();
    if (!chunk) {
      out.error = chunk.error();
      break;
    }
    if (chunk->size == 0) break;
    out.chunk_sizes.push_back(chunk->size);
    out.bytes.append(chunk->data.get(), chunk->size);
  }
  loop.stop();
}

/// Runs a loop with a blocking pool until the stream ends or fails.
inline Drained drain(http::BodyStream& stream) {
  auto loop = runtime::EventLoop::create(2);
  Drained out;
  if (!loop) {
    out.error = loop.error();
    return out;
  }
  (*loop)->spawn(drain_into(**loop, stream, out));
  (*loop)->run();
  out.pool_threads = postern::testing::count_threads_named("blocking-worker");
  return out;
}

}  // namespace postern::static_content::testing
