#pragma once

#include <memory>
#include <optional>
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

/// The one time limit a connection runs under at a time. Each phase starts its own, and
/// only the write deadline is ever restarted:
///
/// | phase                      | deadline     | started at                            | restarted by   |
/// |----------------------------|--------------|---------------------------------------|----------------|
/// | the first head             | `head`       | the connection's start (`adopt`)      | nothing        |
/// | idle, for the next request | `keep_alive` | the answers all sent (`go_idle`)      | nothing        |
/// | a later head               | `head`       | its first byte (`look_for_head`)      | nothing        |
/// | an unread body, discarded  | `head`       | its first wait (`discard_body`)       | nothing        |
/// | an answer being sent       | `write`      | the socket first full (`flush`)       | every progress |
/// | the closing drain          | `closing`    | the FIN sent (`close_gracefully`)     | nothing        |
///
/// `flush` is told which one it runs under: `write`, its own, or the `head` of a later head,
/// behind which the earlier answers go out before it parks.
enum class Deadline : uint8_t {
  head,        // passed: 408, or for a body the end without an answer
  keep_alive,  // passed: the socket closes at once, nothing written
  write,       // passed: the connection drops
  closing,     // passed: the connection closes
};

/// One accepted connection: reads heads, calls the application, writes the answers in
/// order, and closes when the protocol or a deadline says so.
///
/// While a connection waits for the next bytes of a head, or for the first, it is parked:
/// only this object exists, with the bytes of an unfinished head in a block of their own
/// size, its buffers back in the worker's pool and no task, and readability or its deadline
/// wakes it. So thousands of idle keep-alive connections, and of heads that never end, stay
/// cheap. The hook links it into its service's list of parked connections.
class Connection : public runtime::ListHook {
 public:
  Connection(HttpService& service, runtime::Fd socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  runtime::IoWatch& watch() { return watch_; }
  int fd() const { return socket_.get(); }

  /// Starts serving a connection its loop watches: the head deadline runs from now, and
  /// the first read is tried at once.
  static void adopt(std::unique_ptr<Connection> self);

 private:
  // Past `blocked` the read ends the connection: the socket failed, or a head needs more
  // memory than the process has left for heads.
  enum class Io : uint8_t { ok, blocked, failed, refused };
  /// What looking for more of a head found: bytes to parse, none for now (park, the answers
  /// given first), the answers given and no next head (go idle), the client's end of
  /// sending (drop a partial head), a failed socket, or a head refused for want of memory.
  enum class HeadStep : uint8_t { parse, park, idle, drop, gone, refuse };

  // The deadline: which one runs is set by these two only.
  /// False when that deadline is off: then none runs.
  bool run_deadline(Deadline deadline);
  void stop_deadline();

  // Parking: the service owns a parked connection; a wake-up starts a task again.
  static void park(std::unique_ptr<Connection> self);
  std::unique_ptr<Connection> unpark();
  /// Unparks and starts the task the wake-up asks for: serving when readable, otherwise
  /// the end its deadline gives; a passed keep-alive deadline ends the connection here.
  void wake(bool readable);
  static void on_parked_readable(void* self);
  static void on_parked_timeout(void* self);
  /// Answers given and nothing of a next head: waits for it under a fresh keep-alive deadline.
  static void go_idle(std::unique_ptr<Connection> self);
  /// Nothing more to read for now: back to the same wait, its deadline unchanged.
  static void park_again(std::unique_ptr<Connection> self);

  // Serving.
  runtime::Task<void> serve_requests(std::unique_ptr<Connection> self);
  HeadStep look_for_head(bool answered);
  /// Whether the answer keeps the connection open.
  ConnectionMode answer_mode(const HeadInfo& info) const;
  /// Hands the request to the application and queues the answer's head, with its body
  /// when that is bytes; a streamed body that is to be sent is left to send_body.
  http::Response answer(const HeadInfo& info, ConnectionMode mode);
  /// Sends a streamed body behind its head; false when the connection must end.
  runtime::Task<bool> send_body(http::Body& body);
  runtime::Task<bool> discard_body(const HeadInfo& info);
  /// The head deadline passed: the 408, then the lingering close.
  static runtime::Task<void> time_out(std::unique_ptr<Connection> self);

  /// Every task that serves the connection starts here: buffers and request come with it.
  void take_workspace();
  /// Gives the workspace back when no answer in it is pending (before parking); the bytes of
  /// an unfinished head stay, at their size.
  void give_workspace();

  // Reading.
  Io read_more();
  /// Grows the input buffer to `capacity` if the head budget has room for it.
  bool grow_input(size_t capacity);
  /// Frees the input buffer once empty, and gives back the head memory it held.
  void release_input();
  /// Gives back the head memory once the input holds no more than a standard block.
  void settle_head_memory();

  // Writing.
  size_t pending_output() const { return work_ ? work_->output.pending() : 0; }
  std::string& output() { return work_->output.buffer(); }
  /// Writes what is pending, then `extra`, until done or the socket is full.
  Io try_flush(std::string_view& extra);
  /// Sends what is pending, then `extra`, waiting under `deadline` while the socket is full:
  /// `write` is started and stopped here, `head` is the running one of a later head.
  runtime::Task<bool> flush(Deadline deadline, std::string_view extra = {});
  /// Sends what is pending, then `extra`, if the socket takes it all now, without a task;
  /// false when some is left (`extra` is then what is left of it).
  bool try_send_now(std::string_view& extra);
  bool try_send_now() {
    std::string_view none;
    return try_send_now(none);
  }
  void queue_answer(uint16_t status, const ResponseContext& context);

  // Ending.
  /// One answer of the connection's own after those queued, then the lingering close;
  /// the unread input goes first, and the head memory it held.
  runtime::Task<void> answer_and_close(uint16_t status, ConnectionMode mode);
  runtime::Task<void> close_gracefully(bool linger);
  /// Does what close_gracefully would when that needs no waiting; false when it does.
  bool try_close_now(bool linger);

  HttpService& service_;
  runtime::IoWatch watch_;
  runtime::Timer timer_;  // the running deadline's
  IoBuffer in_;
  RequestHeadParser parser_;         // where the scan of an unfinished head in `in_` stopped
  std::unique_ptr<Workspace> work_;  // while served; parked connections hold none
  runtime::Fd socket_;
  uint32_t head_memory_ = 0;          // taken from the head budget: the input beyond the standard block
  std::optional<Deadline> deadline_;  // the one running (or passed), if any
  http::Version latest_version_ = http::Version::http_1_1;
  ConnectionMode latest_mode_ = ConnectionMode::close;
  bool read_closed_ = false;
};

}  // namespace postern::http1
