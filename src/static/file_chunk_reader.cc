#include "static/file_chunk_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "runtime/sys.h"

namespace postern::static_content {

namespace {
constexpr size_t near_loop_chunk = 16384;

// Runs on a blocking thread: fills up to n bytes from offset, stopping early at end of file.
runtime::Result<size_t> read_at(int fd, uint64_t offset, char* buffer, size_t n) {
  size_t filled = 0;
  while (filled < n) {
    const ssize_t got = runtime::sys::pread(fd, buffer + filled, n - filled, static_cast<off_t>(offset + filled));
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
  return filled;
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
  // The buffer is taken and given back on the loop thread, which writes and frees it: the
  // allocator's per-thread caches then serve every chunk without cross-thread frees.
  http::ChunkBuffer buffer = http::ChunkBuffer::pooled(n);
  auto read = [fd = file_.get(), offset = offset_, data = buffer.get(), n] { return read_at(fd, offset, data, n); };
  // A large chunk is read on the loop's CPU: writing it out then copies from a warm cache.
  const auto placement = n >= near_loop_chunk ? runtime::Placement::loop_cpu : runtime::Placement::any_cpu;
  runtime::Result<size_t> filled = co_await loop->blocking_pool().run(read, placement);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  offset_ += *filled;
  delivered_ += *filled;
  co_return http::Chunk{std::move(buffer), *filled};
}

}  // namespace postern::static_content
