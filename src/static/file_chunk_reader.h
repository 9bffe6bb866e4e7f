#pragma once

#include <cstddef>
#include <cstdint>

#include "http/message.h"
#include "runtime/fd.h"
#include "runtime/frame_pool.h"

namespace postern::static_content {

/// Streams `length` bytes of a file from `offset`, one chunk of at most 64 KiB per next(),
/// each read on the current loop's blocking pool at an absolute position. The bound keeps the
/// memory a slow reader holds small: one chunk waits for it at a time.
class FileChunkReader final : public http::BodyStream {
 public:
  static constexpr uint64_t max_chunk = 65536;

  FileChunkReader(runtime::Fd file, uint64_t offset, uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}

  runtime::Task<runtime::Result<http::Chunk>> next() override;

  // One reader per file response: its memory comes from the block pool of the thread that
  // makes it, not from the global heap.
  static void* operator new(size_t size) { return runtime::allocate_block(size); }
  static void operator delete(void* block, size_t size) noexcept { runtime::deallocate_block(block, size); }

 private:
  runtime::Fd file_;
  uint64_t offset_;
  uint64_t length_;
  uint64_t delivered_ = 0;
};

}  // namespace postern::static_content
