#pragma once

#include <cstddef>
#include <memory>

#include "http/message.h"
#include "http1/io_buffer.h"
#include "http1/output_queue.h"
#include "http1/spare_list.h"

namespace postern::http1 {

// Spares a worker keeps for reuse: `spare_keep` when idle, at most `spare_cap` at its peak.
inline constexpr size_t spare_keep = 16;
inline constexpr size_t spare_cap = 4096;
// Spares a worker keeps once a burst is over and its connections have fallen.
inline constexpr size_t spare_keep_after_burst = 4;

/// What a connection holds only while it is being served: a parked connection gives its
/// workspace back whole and a wake-up takes one in a step, so an idle connection costs only
/// its own object and a request pays for no buffer bookkeeping.
struct Workspace {
  /// The input buffer's standard block while the buffer does not hold it (empty after the
  /// buffer grew past it).
  std::unique_ptr<char[]> input_block = std::make_unique_for_overwrite<char[]>(initial_buffer_size);
  /// Answers waiting to be sent.
  OutputQueue output;
  /// The request being served; its storage and field list are reused.
  http::Request request;
};

/// The spare workspaces of one worker.
class WorkspacePool {
 public:
  std::unique_ptr<Workspace> take() { return spares_.empty() ? std::make_unique<Workspace>() : spares_.take(); }
  /// Keeps a workspace for reuse, up to `limit` spares; an output buffer that grew large
  /// is given up first, so spares stay small.
  void give(std::unique_ptr<Workspace> workspace, size_t limit) {
    workspace->output.reset(max_kept_output);
    spares_.give(workspace, limit);
  }
  /// Frees what a past burst left unused (called twice a second).
  void trim() { spares_.trim(); }
  /// Frees all but `keep` spares at once, when a burst is over.
  void shrink_to(size_t keep) { spares_.shrink_to(keep); }

 private:
  static constexpr size_t max_kept_output = 4 * initial_buffer_size;
  SpareList<std::unique_ptr<Workspace>> spares_{spare_keep, spare_cap};
};

}  // namespace postern::http1
