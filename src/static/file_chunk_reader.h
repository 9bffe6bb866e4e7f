#pragma once

#include <cstdint>

#include "http/message.h"
#include "runtime/fd.h"

namespace postern::static_content {

/// Streams `length` bytes of a file from `offset`, one chunk of at most 64 KiB per next(),
/// each read on the current loop's blocking pool at an absolute position.
class FileChunkReader final : public http::BodyStream {
 public:
  static constexpr uint64_t max_chunk = 65536;

  FileChunkReader(runtime::Fd file, uint64_t offset, uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}

  runtime::Task<runtime::Result<http::Chunk>> next() override;

 private:
  runtime::Fd file_;
  uint64_t offset_;
  uint64_t length_;
  uint64_t delivered_ = 0;
};

}  // namespace postern::static_content
