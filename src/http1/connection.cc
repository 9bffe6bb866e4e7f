#include "http1/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "http/status.h"
#include "http1/http_service.h"
#include "runtime/fatal_report.h"
#include "runtime/fault_injection.h"
#include "runtime/socket_io.h"

namespace postern::http1 {

Connection::Connection(HttpService& service, runtime::Fd socket) : service_(service), socket_(std::move(socket)) {
  service_.connection_opened();
  // Both are tried before waiting: a new client's request is usually there already. A read
  // that finds nothing parks the connection without a buffer.
  watch_.readable = true;
  watch_.writable = true;
}

Connection::~Connection() {
  if (linked()) static_cast<void>(unpark().release());  // only unlinked: it is being destroyed
  if (work_) {
    in_.consume(in_.size());
    release_input();
    service_.give_workspace(std::move(work_));
  }
  // A long head parked unfinished still holds head memory; its buffer goes with this object.
  if (head_memory_ > 0) service_.head_budget().release(head_memory_);
  socket_.reset();
  service_.connection_closed();
}

bool Connection::run_deadline(Deadline deadline) {
  if (service_.arm(deadline, timer_)) {
    deadline_ = deadline;
    return true;
  }
  // That deadline is off: none runs in its place.
  stop_deadline();
  return false;
}

void Connection::stop_deadline() {
  timer_.disarm();
  deadline_.reset();
}

void Connection::adopt(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  c.run_deadline(Deadline::head);
  // The first read is tried at once (a new client's request is usually there already): no
  // parking until it finds nothing.
  c.service_.loop().spawn(c.serve_requests(std::move(self)));
}

void Connection::park(std::unique_ptr<Connection> self) {
  Connection* c = self.release();
  c->service_.park(*c);
  c->watch_.owner = c;
  c->watch_.on_readable = &Connection::on_parked_readable;
  c->timer_.on_expiry(&Connection::on_parked_timeout, c);
  // A byte may already be waiting (the last read filled the buffer), or the deadline passed
  // while the task ran: act on it now.
  if (c->watch_.readable || c->timer_.expired()) c->wake(c->watch_.readable);
}

std::unique_ptr<Connection> Connection::unpark() {
  service_.unpark(*this);
  watch_.on_readable = nullptr;
  timer_.on_expiry(nullptr, nullptr);
  return std::unique_ptr<Connection>(this);
}

inline void Connection::wake(bool readable) {
  auto& loop = service_.loop();
  auto self = unpark();
  if (readable) {
    loop.spawn(serve_requests(std::move(self)));
  } else if (deadline_ == Deadline::keep_alive) {
    // An idle connection holds no input and no output: its socket closes now, with no
    // task, workspace or drain.
    self.reset();
  } else {
    loop.spawn(time_out(std::move(self)));
  }
}

void Connection::on_parked_readable(void* self) { static_cast<Connection*>(self)->wake(true); }

void Connection::on_parked_timeout(void* self) { static_cast<Connection*>(self)->wake(false); }

void Connection::go_idle(std::unique_ptr<Connection> self) {
  self->give_workspace();
  self->run_deadline(Deadline::keep_alive);
  park(std::move(self));
}

void Connection::park_again(std::unique_ptr<Connection> self) {
  self->give_workspace();
  park(std::move(self));
}

runtime::Task<void> Connection::time_out(std::unique_ptr<Connection> self) {
  try {
    runtime::fault_injection::throw_if_armed("connection time-out");
    Connection& c = *self;
    c.take_workspace();
    co_await c.answer_and_close(http::status::request_timeout, ConnectionMode::close);
  } catch (...) {
    // As in serve_requests: a fault in one connection's handling ends that connection only.
    runtime::report_caught_fault();
  }
}

void Connection::take_workspace() {
  if (!work_) work_ = service_.take_workspace();
}

void Connection::give_workspace() {
  // Answers not yet sent keep the workspace.
  if (!work_ || pending_output() > 0) return;
  in_.shrink_to_fit(work_->input_block);
  settle_head_memory();
  service_.give_workspace(std::move(work_));
}

Connection::Io Connection::read_more() {
  const size_t grow = in_.prepare_write(work_->input_block);
  if (grow != 0 && !grow_input(grow)) return Io::refused;
  const ssize_t n = runtime::read_some(watch_, in_.write_ptr(), in_.free_space());
  if (n > 0) in_.commit(static_cast<size_t>(n));
  if (n > 0) return Io::ok;
  if (n == 0) {
    read_closed_ = true;
    return Io::ok;
  }
  if (n == -EAGAIN || n == -EWOULDBLOCK) return Io::blocked;
  return Io::failed;
}

bool Connection::grow_input(size_t capacity) {
  // The standard block is every connection's own; only what lies beyond it is counted.
  const size_t held = in_.capacity() - initial_buffer_size;
  const size_t more = capacity - initial_buffer_size - held;
  if (!service_.head_budget().try_reserve(more)) return false;
  head_memory_ += static_cast<uint32_t>(more);  // at most the longest head's buffer
  in_.grow_to(capacity);
  return true;
}

void Connection::release_input() {
  in_.release(work_->input_block);
  settle_head_memory();
}

void Connection::settle_head_memory() {
  if (head_memory_ > 0 && in_.capacity() <= initial_buffer_size) {
    service_.head_budget().release(head_memory_);
    head_memory_ = 0;
  }
}

Connection::Io Connection::try_flush(std::string_view& extra) {
  OutputQueue& out = work_->output;
  for (;;) {
    iovec parts[2];
    const int count = out.gather(extra, parts);
    if (count == 0) return Io::ok;
    const ssize_t n = runtime::write_some(watch_, parts, count);
    if (n < 0) return n == -EAGAIN || n == -EWOULDBLOCK ? Io::blocked : Io::failed;
    if (n == 0) return Io::failed;  // a write that takes nothing: the client is gone
    out.sent(static_cast<size_t>(n), extra);
  }
}

bool Connection::try_send_now(std::string_view& extra) {
  // Not writable since a write found the socket full: only a flush's wait can help.
  return (pending_output() == 0 && extra.empty()) || (watch_.writable && try_flush(extra) == Io::ok);
}

bool Connection::try_close_now(bool linger) {
  if (linger && !read_closed_ && service_.has(Deadline::closing)) return false;
  if (pending_output() == 0) return true;
  std::string_view none;
  return try_flush(none) != Io::blocked;  // sent, or the client is gone: either way done
}

runtime::Task<bool> Connection::flush(Deadline deadline, std::string_view extra) {
  const bool own = deadline == Deadline::write;
  size_t unsent_at_wait = SIZE_MAX;  // none yet: the first wait starts the write deadline
  for (;;) {
    // Not writable since a write found the socket full: only the wait can help.
    const Io io = watch_.writable ? try_flush(extra) : Io::blocked;
    if (io == Io::ok) {
      if (own) stop_deadline();
      co_return true;
    }
    if (io == Io::failed) co_return false;
    const size_t unsent = pending_output() + extra.size();
    if (own && unsent < unsent_at_wait) run_deadline(Deadline::write);
    unsent_at_wait = unsent;
    if (!co_await service_.loop().writable(watch_, timer_)) {
      co_return false;  // no progress in time
    }
  }
}

void Connection::queue_answer(uint16_t status, const ResponseContext& context) {
  http::Response response;
  response.status = status;
  write_head(output(), response, context, service_.date());
}

runtime::Task<bool> Connection::send_body(http::Body& body) {
  uint64_t remaining = body.stream_length;
  while (remaining > 0) {
    if (work_->output.due() && !co_await flush(Deadline::write)) co_return false;
    auto chunk = co_await body.stream->next();
    // An error or an early end leaves the announced length unmet: what was produced (at
    // least the head) still goes out, then the connection drops.
    if (!chunk || chunk->size == 0) {
      co_await flush(Deadline::write);
      co_return false;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk->size, remaining));
    remaining -= n;
    std::string_view bytes(chunk->data.get(), n);
    if (OutputQueue::copies(n)) {
      output().append(bytes);
    } else if (!try_send_now(bytes) && !co_await flush(Deadline::write, bytes)) {
      co_return false;
    }
  }
  co_return true;
}

runtime::Task<bool> Connection::discard_body(const HeadInfo& info) {
  BodyDiscarder discarder;
  discarder.start(info.framing, info.content_length);
  bool waited = false;
  for (;;) {
    auto step = discarder.feed(in_.view());
    in_.consume(step.consumed);
    if (step.status == BodyDiscarder::Status::done) co_return true;
    if (step.status == BodyDiscarder::Status::error) co_return false;
    if (read_closed_) co_return false;
    Io io = read_more();
    if (io > Io::blocked) co_return false;
    if (io == Io::blocked) {
      if (!waited) {
        // The answers go out before the first wait; the body's bytes then come under the
        // head deadline.
        if (pending_output() > 0 && !co_await flush(Deadline::write)) co_return false;
        run_deadline(Deadline::head);
        waited = true;
      }
      if (!co_await service_.loop().readable(watch_, timer_)) co_return false;
    }
  }
}

runtime::Task<void> Connection::answer_and_close(uint16_t status, ConnectionMode mode) {
  in_.consume(in_.size());
  release_input();  // the closing drain needs only a standard block
  queue_answer(status, ResponseContext{latest_version_, mode, false});
  co_await close_gracefully(true);
}

runtime::Task<void> Connection::close_gracefully(bool linger) {
  if (pending_output() > 0 && !co_await flush(Deadline::write)) co_return;
  // Without lingering, closing the socket sends the FIN itself: no shutdown call needed.
  if (!linger || read_closed_ || !service_.has(Deadline::closing)) co_return;
  ::shutdown(socket_.get(), SHUT_WR);
  // Unread bytes at close would reset the connection and could destroy the answer still in
  // flight: drain what the client sends for a moment first.
  run_deadline(Deadline::closing);
  for (;;) {
    Io io = read_more();
    in_.consume(in_.size());
    if (io > Io::blocked || read_closed_) co_return;
    if (io == Io::blocked) {
      // Everything is sent: the wait holds no workspace, so a wave of closes (the head
      // deadlines of a flood) reuses a few instead of holding one each.
      give_workspace();
      if (!co_await service_.loop().readable(watch_, timer_)) co_return;
      take_workspace();
    }
  }
}

// Inlined into serve_requests: as a call it cost about 40 instructions per keep-alive request.
[[gnu::always_inline]] inline Connection::HeadStep Connection::look_for_head(bool answered) {
  // The client will send nothing more: a partial head is dropped.
  if (read_closed_) return HeadStep::drop;
  if (answered && in_.empty()) return HeadStep::idle;
  // Not readable since a short read: the next bytes bring an edge, so a head that stopped
  // short parks without another read, and without growing its buffer for bytes that may
  // never come.
  const Io io = watch_.readable ? read_more() : Io::blocked;
  if (io > Io::blocked) return io == Io::failed ? HeadStep::gone : HeadStep::refuse;
  // A later head's deadline starts at its first byte, after an answer or in place of
  // keep-alive's; the first head's runs from the start.
  if (deadline_ != Deadline::head && !in_.empty()) run_deadline(Deadline::head);
  return io == Io::blocked ? HeadStep::park : HeadStep::parse;
}

ConnectionMode Connection::answer_mode(const HeadInfo& info) const {
  if (info.mode != ConnectionMode::keep_alive) return info.mode;
  const bool last = !service_.has(Deadline::keep_alive) || info.close_after_answer ||
                    info.framing == Framing::until_close || service_.stopping();
  return last ? ConnectionMode::close : ConnectionMode::keep_alive;
}

// Inlined into serve_requests, as look_for_head is.
[[gnu::always_inline]] inline http::Response Connection::answer(const HeadInfo& info, ConnectionMode mode) {
  const http::Request& request = work_->request;
  latest_version_ = request.version;
  latest_mode_ = mode;
  if (info.expect_continue) output().append(continue_line);
  http::Response response = service_.app().handle(request);
  const ResponseContext context{request.version, mode, info.omit_body};
  write_head(output(), response, context, service_.date());
  if (!sends_body(response, context)) {
    response.body.stream.reset();
  } else if (response.body.kind == http::Body::Kind::bytes) {
    output().append(response.body.bytes);
  }
  return response;
}

// One task per wake-up: it serves requests until none is left to read, then parks the
// connection (or ends it) and ends itself. Owning `self`, it keeps the connection alive.
// Each turn: find a whole head, answer it (head, then body), then go on or close.
runtime::Task<void> Connection::serve_requests(std::unique_ptr<Connection> self) {
  try {
    take_workspace();
    bool answered = false;  // in this task: the next head may not come, the connection goes idle
    for (;;) {
      HeadInfo info;
      // Empty input (a wake-up, the end of the answers) holds no head: nothing to parse.
      const ParseResult parsed =
          in_.empty() ? ParseResult{ParseStatus::incomplete} : parser_.parse(in_.view(), work_->request, info);
      if (parsed.status == ParseStatus::incomplete) {
        switch (look_for_head(answered)) {
          case HeadStep::parse: continue;
          case HeadStep::park:
            // Answers to pipelined requests go out before the wait, which holds no task, no
            // output buffer and, of an unfinished head, only its bytes: within that head's
            // deadline, which runs from its first byte.
            if (pending_output() > 0 && !co_await flush(Deadline::head)) co_return;
            park_again(std::move(self));
            co_return;
          case HeadStep::idle:
            if (try_send_now() || co_await flush(Deadline::write)) go_idle(std::move(self));
            co_return;
          case HeadStep::drop:
            // What was answered still goes out, under the write deadline; then the FIN.
            co_await close_gracefully(false);
            co_return;
          case HeadStep::gone: co_return;
          case HeadStep::refuse:
            // The process's memory for long heads is spent: the client hears that the
            // server, not its request, is the trouble, and may try again.
            co_await answer_and_close(http::status::service_unavailable, ConnectionMode::close);
            co_return;
        }
      }
      if (parsed.status != ParseStatus::complete) {
        const bool too_large = parsed.status == ParseStatus::too_large;
        co_await answer_and_close(too_large ? http::status::request_header_fields_too_large : http::status::bad_request,
                                  latest_mode_);
        co_return;
      }

      stop_deadline();
      in_.consume(parsed.consumed);
      const ConnectionMode mode = answer_mode(info);
      http::Response response = answer(info, mode);
      if (response.body.stream && !co_await send_body(response.body)) co_return;
      response.body.stream.reset();  // closes a file as soon as its answer is written
      if (work_->output.due() && !co_await flush(Deadline::write)) co_return;

      if (mode != ConnectionMode::keep_alive) {
        const bool linger = !in_.empty() || info.framing != Framing::none;
        if (!try_close_now(linger)) co_await close_gracefully(linger);
        co_return;
      }
      if (info.framing != Framing::none && !co_await discard_body(info)) co_return;
      stop_deadline();
      answered = true;
    }
  } catch (...) {
    // Ends this connection only; its count goes back as it is destroyed.
    runtime::report_caught_fault();
  }
}

}  // namespace postern::http1
