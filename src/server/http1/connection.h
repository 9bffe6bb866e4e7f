#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

#include "http/message.h"
#include "runtime/event_loop.h"
#include "runtime/fd.h"
#include "server/http1/body_framing.h"
#include "server/http1/io_buffer.h"
#include "server/http1/request_head_parser.h"
#include "server/http1/response_writer.h"

namespace postern::server::http1 {

class HttpService;

/// One accepted connection: reads heads, calls the application, writes the answers in
/// order, and closes when the protocol or a time-out says so. Everything runs in one
/// straight coroutine on the worker's loop.
class Connection {
 public:
  Connection(HttpService& service, runtime::Fd socket, const sockaddr_in& peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  runtime::IoWatch& watch() { return watch_; }
  int fd() const { return socket_.get(); }

  runtime::Task<void> run();

 private:
  enum class Io : uint8_t { ok, blocked, failed };

  // Reading.
  Io read_more();
  void release_idle_memory();

  // Writing.
  size_t pending_output() const { return out_.size() - out_sent_; }
  std::string& output();
  Io try_flush(std::string_view& extra);
  runtime::Task<bool> flush(std::string_view extra = {});
  runtime::Task<bool> write_stream(http::BodyStream& stream, uint64_t length);
  runtime::Task<bool> discard_body(const HeadInfo& info);
  void queue_answer(uint16_t status, const ResponseContext& context);

  // Ending.
  runtime::Task<void> close_gracefully();

  runtime::Task<void> serve_requests();

  HttpService& service_;
  runtime::Fd socket_;
  runtime::IoWatch watch_;
  sockaddr_in peer_;
  IoBuffer in_;
  std::string out_;
  size_t out_sent_ = 0;
  std::unique_ptr<http::Request> request_;
  RequestHeadParser parser_;
  BodyDiscarder discarder_;
  runtime::Timer timer_;        // read side, one phase at a time: head, keep-alive, closing
  runtime::Timer write_timer_;  // no progress while writing
  http::Version latest_version_ = http::Version::http_1_1;
  ConnectionMode latest_mode_ = ConnectionMode::close;
  bool read_closed_ = false;
};

}  // namespace postern::server::http1
