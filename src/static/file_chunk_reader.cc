#include "static/file_chunk_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "runtime/sys.h"

namespace postern::static_content {

namespace {
// Runs on a blocking thread: fills up to n bytes from offset, stopping early at end of file.
// Returns the bytes filled, or -errno: a plain number crosses back to the loop thread, which
// makes the error value there.
ssize_t read_at(int fd, uint64_t offset, char* buffer, size_t n) {
  size_t filled = 0;
  while (filled < n) {
    const ssize_t got = runtime::sys::pread(fd, buffer + filled, n - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}
}  // namespace

runtime::Task<runtime::Result<http::Chunk>> FileChunkReader::next() {
  if (delivered_ == length_) co_return http::Chunk{};
  runtime::EventLoop* loop = runtime::EventLoop::current();
  if (!loop) {
    co_return std::unexpected(runtime::Error::own(runtime::ErrorKind::other, "no event loop on this thread"));
  }
  const size_t n = static_cast<size_t>(std::min(length_ - delivered_, max_chunk));
  // The reader keeps owning the descriptor while the task reads: one task at a time, and the
  // reader outlives it, so the task needs only the number.
  // The buffer is taken and given back on the loop thread, which writes and frees it: the
  // allocator's per-thread caches then serve every chunk without cross-thread frees.
  http::ChunkBuffer buffer = http::ChunkBuffer::pooled(n);
  auto read = [fd = file_.get(), offset = offset_, data = buffer.get(), n] { return read_at(fd, offset, data, n); };
  const std::optional<ssize_t> outcome = co_await loop->blocking_pool().run(read);
  if (!outcome) {
    co_return std::unexpected(
        runtime::Error::own(runtime::ErrorKind::other, "no blocking thread could be started for the read"));
  }
  const ssize_t filled = *outcome;
  if (filled < 0) co_return std::unexpected(runtime::Error::from_errno(static_cast<int>(-filled)));
  if (filled == 0) {
    co_return std::unexpected(runtime::Error::own(runtime::ErrorKind::unexpected_eof, "unexpected end of file"));
  }
  const auto size = static_cast<size_t>(filled);
  offset_ += size;
  delivered_ += size;
  co_return http::Chunk{std::move(buffer), size};
}

}  // namespace postern::static_content
