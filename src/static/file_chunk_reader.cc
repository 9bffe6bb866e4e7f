#include "static/file_chunk_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"

namespace postern::static_content {

namespace {
struct ReadResult {
  runtime::Fd file;
  runtime::Result<http::Chunk> chunk;
};

// Runs on a blocking thread: fills up to n bytes from offset, stopping early at end of file.
runtime::Result<http::Chunk> read_at(int fd, uint64_t offset, size_t n) {
  auto buffer = std::make_unique_for_overwrite<char[]>(n);
  size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::pread(fd, buffer.get() + filled, n - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(runtime::OsError::last());
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled == 0) {
    return std::unexpected(runtime::OsError::custom(runtime::ErrorKind::unexpected_eof, "unexpected end of file"));
  }
  return http::Chunk{std::move(buffer), filled};
}
}  // namespace

runtime::Task<runtime::Result<http::Chunk>> FileChunkReader::next() {
  if (delivered_ == length_) co_return http::Chunk{};
  runtime::EventLoop* loop = runtime::EventLoop::current();
  if (!loop) {
    co_return std::unexpected(runtime::OsError::custom(runtime::ErrorKind::other, "no event loop on this thread"));
  }
  const size_t n = static_cast<size_t>(std::min(length_ - delivered_, max_chunk));
  ReadResult result = co_await loop->blocking_pool().run(
      [file = std::move(file_), offset = offset_, n]() mutable -> ReadResult {
        auto chunk = read_at(file.get(), offset, n);
        return ReadResult{std::move(file), std::move(chunk)};
      });
  file_ = std::move(result.file);
  if (!result.chunk) co_return std::unexpected(std::move(result.chunk.error()));
  offset_ += result.chunk->size;
  delivered_ += result.chunk->size;
  co_return std::move(*result.chunk);
}

}  // namespace postern::static_content
