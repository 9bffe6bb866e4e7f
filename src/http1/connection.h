#pragma once

#include <memory>
#include <string>

#include "http/message.h"
#include "http1/body_framing.h"
#include "http1/io_buffer.h"
#include "http1/request_head_parser.h"
#include "http1/response_writer.h"
#include "http1/workspace.h"
#include "runtime/event_loop.h"
#include "runtime/fd.h"
#include "runtime/intrusive_list.h"

namespace postern::http1 {

class HttpService;

/// One accepted connection: reads heads, calls the application, writes the answers in
/// order, and closes when the protocol or a time-out says so.
///
/// While a connection waits for the first byte of a head it is parked: only this object
/// exists, with its buffers back in the worker's pool and no task, and readability or its
/// timer wakes it. So thousands of idle keep-alive connections stay cheap. The hook links it
/// into its service's list of parked connections.
class Connection : public runtime::ListHook {
 public:
  Connection(HttpService& service, runtime::Fd socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  runtime::IoWatch& watch() { return watch_; }
  int fd() const { return socket_.get(); }

  /// Starts serving: arms the first-head timer and parks until the first byte.
  static void start(std::unique_ptr<Connection> self);

 private:
  // Past `blocked` the read ends the connection: the socket failed, or a head needs more
  // memory than the process has left for heads.
  enum class Io : uint8_t { ok, blocked, failed, refused };
  enum class Phase : uint8_t { first_head, keep_alive };

  // Parking: the service owns a parked connection; a wake-up starts a task again.
  static void park(std::unique_ptr<Connection> self, Phase phase);
  std::unique_ptr<Connection> unpark();
  static void on_parked_readable(void* self);
  static void on_parked_timeout(void* self);

  runtime::Task<void> serve_requests(std::unique_ptr<Connection> self, Phase phase);

  // The decisions of serve_requests that need no waiting.
  struct HeadProgress {
    bool between_requests;    // an answer was given in this task: the next head may not come
    bool head_timer_running;  // the head time-out runs (not keep-alive's)
  };
  /// What to do with a head that is not complete yet: parse what one read added, wait for
  /// more, park, go idle, drop the partial head, end (the socket failed), or refuse it (no
  /// memory left for a head that long).
  enum class HeadStep : uint8_t { parse, wait, park, go_idle, drop, gone, refuse };
  HeadStep after_incomplete_head(HeadProgress& progress);
  /// Whether the answer keeps the connection open.
  ConnectionMode answer_mode(const HeadInfo& info) const;
  static runtime::Task<void> time_out(std::unique_ptr<Connection> self, Phase phase);
  /// Waits for the next request under a fresh keep-alive time-out.
  static void idle(std::unique_ptr<Connection> self);
  /// A wake-up found nothing to read: back to the same wait.
  static void wait_again(std::unique_ptr<Connection> self, Phase phase);

  /// Every task that serves the connection starts here: buffers and request come with it.
  void claim_workspace();
  /// Gives the workspace back when nothing in it is pending (before parking).
  void release_idle_memory();

  // Reading.
  Io read_more();
  /// Grows the input buffer to `capacity` if the head budget has room for it.
  bool grow_input(size_t capacity);
  /// Frees the input buffer once empty, and gives back the head memory it held.
  void release_input();
  runtime::Task<bool> discard_body(const HeadInfo& info);

  // Writing.
  size_t pending_output() const { return work_ ? work_->output.size() - out_sent_ : 0; }
  std::string& output() { return work_->output; }
  Io try_flush(std::string_view& extra, bool rearm);
  runtime::Task<bool> flush(std::string_view extra = {});
  /// Sends what is pending if the socket takes it all now, without a task; false when
  /// some is left.
  bool try_send_now();
  void queue_answer(uint16_t status, const ResponseContext& context);

  // Ending.
  runtime::Task<void> close_gracefully(bool linger);
  /// Does what close_gracefully would when that needs no waiting; false when it does.
  bool try_close_now(bool linger);

  HttpService& service_;
  runtime::Fd socket_;
  runtime::IoWatch watch_;
  runtime::Timer timer_;  // one phase at a time: head, keep-alive, write or closing
  IoBuffer in_;
  size_t head_memory_ = 0;  // taken from the head budget: the input beyond the standard block
  size_t out_sent_ = 0;
  std::unique_ptr<Workspace> work_;  // while served; parked connections hold none
  http::Version latest_version_ = http::Version::http_1_1;
  ConnectionMode latest_mode_ = ConnectionMode::close;
  bool read_closed_ = false;
  Phase parked_phase_ = Phase::first_head;
};

}  // namespace postern::http1
