#include "static/file_chunk_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"

namespace postern::static_content {

namespace {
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
  // The reader keeps owning the descriptor while the task reads: one task at a time, and the
  // reader outlives it, so the task needs only the number.
  auto read = [fd = file_.get(), offset = offset_, n] { return read_at(fd, offset, n); };
  runtime::Result<http::Chunk> chunk = co_await loop->blocking_pool().run(read);
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  offset_ += chunk->size;
  delivered_ += chunk->size;
  co_return std::move(*chunk);
}

}  // namespace postern::static_content
