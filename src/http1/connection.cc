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

namespace {
constexpr size_t read_low_water = 1024;
// Room for the longest head the parser waits for, with the low water still free.
constexpr size_t max_input_capacity = max_incomplete_head + read_low_water;
constexpr size_t flush_threshold = 32768;
// Chunks smaller than this are copied behind the head so both go out in one send.
constexpr size_t copy_chunk_below = 16384;
}  // namespace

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
  socket_.reset();
  service_.connection_closed();
}

void Connection::start(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  c.service_.arm(Wait::request, c.timer_);
  // The first read is tried at once (a new client's request is usually there already): no
  // parking until it finds nothing.
  c.service_.loop().spawn(c.serve_requests(std::move(self), Phase::first_head));
}

void Connection::park(std::unique_ptr<Connection> self, Phase phase) {
  Connection* c = self.release();
  c->service_.hold_parked(*c);
  c->parked_phase_ = phase;
  c->watch_.owner = c;
  c->watch_.on_readable = &Connection::on_parked_readable;
  c->timer_.on_fire(&Connection::on_parked_timeout, c);
  // A byte may already be waiting (the last read filled the buffer): serve it now.
  if (c->watch_.readable || c->timer_.fired()) {
    auto& loop = c->service_.loop();
    const bool readable = c->watch_.readable;
    auto parked = c->unpark();
    loop.spawn(readable ? c->serve_requests(std::move(parked), phase) : time_out(std::move(parked), phase));
  }
}

std::unique_ptr<Connection> Connection::unpark() {
  service_.release_parked(*this);
  watch_.on_readable = nullptr;
  timer_.on_fire(nullptr, nullptr);
  return std::unique_ptr<Connection>(this);
}

void Connection::on_parked_readable(void* self) {
  auto* c = static_cast<Connection*>(self);
  const Phase phase = c->parked_phase_;
  auto& loop = c->service_.loop();
  loop.spawn(c->serve_requests(c->unpark(), phase));
}

void Connection::on_parked_timeout(void* self) {
  auto* c = static_cast<Connection*>(self);
  const Phase phase = c->parked_phase_;
  auto& loop = c->service_.loop();
  loop.spawn(time_out(c->unpark(), phase));
}

runtime::Task<void> Connection::time_out(std::unique_ptr<Connection> self, Phase phase) {
  try {
    runtime::fault_injection::throw_if_armed("connection time-out");
    Connection& c = *self;
    c.claim_workspace();
    if (phase == Phase::keep_alive) {
      // Keep-alive ran out: close within the disconnect time, or drop at once.
      if (!c.service_.arm(Wait::disconnect, c.timer_)) co_return;
      co_await c.close_gracefully(false);
    } else {
      c.queue_answer(http::status::request_timeout, ResponseContext{c.latest_version_, ConnectionMode::close, false});
      co_await c.close_gracefully(true);
    }
  } catch (...) {
    // As in serve_requests: a fault in one connection's handling ends that connection only.
    runtime::report_fault(runtime::current_thread_name(), runtime::caught_reason());
  }
}

void Connection::idle(std::unique_ptr<Connection> self) {
  Connection& c = *self;
  c.release_idle_memory();
  c.timer_.disarm();
  c.service_.arm(Wait::keep_alive, c.timer_);
  park(std::move(self), Phase::keep_alive);
}

void Connection::wait_again(std::unique_ptr<Connection> self, Phase phase) {
  self->release_idle_memory();
  park(std::move(self), phase);  // the same wait goes on, its deadline unchanged
}

Connection::Io Connection::read_more() {
  ssize_t n;
  const size_t grow = in_.prepare_write(work_->input_block, read_low_water, initial_buffer_size, max_input_capacity);
  if (grow != 0 && !grow_input(grow)) return Io::refused;
  n = runtime::read_some(watch_, in_.write_ptr(), in_.free_space());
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
  head_memory_ += more;
  in_.grow_to(capacity);
  return true;
}

void Connection::release_input() {
  in_.release(work_->input_block);
  if (in_.capacity() == 0 && head_memory_ > 0) {
    service_.head_budget().release(head_memory_);
    head_memory_ = 0;
  }
}

void Connection::claim_workspace() {
  if (!work_) work_ = service_.take_workspace();
}

void Connection::release_idle_memory() {
  // Bytes of a next head, or answers not yet sent, keep the workspace.
  if (!work_ || !in_.empty() || pending_output() > 0) return;
  release_input();
  out_sent_ = 0;
  service_.give_workspace(std::move(work_));
}

Connection::Io Connection::try_flush(std::string_view& extra, bool rearm) {
  for (;;) {
    iovec parts[2];
    int count = 0;
    const size_t pending = pending_output();
    if (pending > 0) parts[count++] = {work_->output.data() + out_sent_, pending};
    if (!extra.empty()) parts[count++] = {const_cast<char*>(extra.data()), extra.size()};
    if (count == 0) {
      work_->output.clear();
      out_sent_ = 0;
      return Io::ok;
    }
    ssize_t n = runtime::write_some(watch_, parts, count);
    if (n < 0) return n == -EAGAIN || n == -EWOULDBLOCK ? Io::blocked : Io::failed;
    if (n == 0) return Io::failed;  // a write that takes nothing: the client is gone
    size_t written = static_cast<size_t>(n);
    const size_t from_out = std::min(written, pending);
    out_sent_ += from_out;
    extra.remove_prefix(written - from_out);
    if (rearm && timer_.armed()) service_.arm(Wait::write, timer_);  // progress
  }
}

bool Connection::try_send_now() {
  std::string_view none;
  return try_flush(none, false) == Io::ok;
}

bool Connection::try_close_now(bool linger) {
  if (linger && !read_closed_ && service_.has(Wait::disconnect)) return false;
  if (pending_output() == 0) return true;
  std::string_view none;
  return try_flush(none, false) != Io::blocked;  // sent, or the client is gone: either way done
}

runtime::Task<bool> Connection::flush(std::string_view extra) {
  // A running head or closing deadline bounds the flush too; otherwise the write time-out does.
  const bool own_timer = !timer_.armed();
  for (;;) {
    // Not writable since a write found the socket full: only the wait can help.
    Io io = watch_.writable ? try_flush(extra, own_timer) : Io::blocked;
    if (io == Io::ok) {
      if (own_timer) timer_.disarm();
      co_return true;
    }
    if (io == Io::failed) co_return false;
    if (own_timer && !timer_.armed()) service_.arm(Wait::write, timer_);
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

runtime::Task<bool> Connection::discard_body(const HeadInfo& info) {
  BodyDiscarder discarder;
  discarder.start(info.framing, info.content_length);
  for (;;) {
    auto step = discarder.feed(in_.view());
    in_.consume(step.consumed);
    if (step.status == BodyDiscarder::Status::done) co_return true;
    if (step.status == BodyDiscarder::Status::error) co_return false;
    if (read_closed_) co_return false;
    Io io = read_more();
    if (io > Io::blocked) co_return false;
    if (io == Io::blocked) {
      if (pending_output() > 0 && !co_await flush()) co_return false;
      if (!timer_.armed()) service_.arm(Wait::request, timer_);
      if (!co_await service_.loop().readable(watch_, timer_)) co_return false;
    }
  }
}

runtime::Task<void> Connection::close_gracefully(bool linger) {
  if (pending_output() > 0 && !co_await flush()) co_return;
  // Without lingering, closing the socket sends the FIN itself: no shutdown call needed.
  if (!linger || read_closed_ || !service_.has(Wait::disconnect)) co_return;
  ::shutdown(socket_.get(), SHUT_WR);
  // Unread bytes at close would reset the connection and could destroy the answer still in
  // flight: drain what the client sends for a moment first.
  if (!timer_.armed()) service_.arm(Wait::disconnect, timer_);
  for (;;) {
    Io io = read_more();
    in_.consume(in_.size());
    if (io > Io::blocked || read_closed_) co_return;
    if (io == Io::blocked && !co_await service_.loop().readable(watch_, timer_)) co_return;
  }
}

// Inlined into serve_requests: as a call it cost about 40 instructions per keep-alive request.
[[gnu::always_inline]] inline Connection::HeadStep Connection::after_incomplete_head(HeadProgress& progress) {
  // The client will send nothing more: a partial head is dropped.
  if (read_closed_) return HeadStep::drop;
  if (progress.between_requests && in_.empty()) return HeadStep::go_idle;
  const Io io = read_more();
  if (io > Io::blocked) return io == Io::failed ? HeadStep::gone : HeadStep::refuse;
  if (io == Io::blocked && in_.empty() && !progress.between_requests) return HeadStep::park;
  // Once bytes of a head after the first arrive, the head time-out replaces keep-alive's.
  if (!progress.head_timer_running && !in_.empty()) {
    timer_.disarm();
    service_.arm(Wait::request, timer_);
    progress.head_timer_running = true;
  }
  return io == Io::blocked ? HeadStep::wait : HeadStep::parse;
}

ConnectionMode Connection::answer_mode(const HeadInfo& info) const {
  if (info.mode != ConnectionMode::keep_alive) return info.mode;
  const bool last = !service_.has(Wait::keep_alive) || info.close_after_answer ||
                    info.framing == Framing::until_close || service_.stopping();
  return last ? ConnectionMode::close : ConnectionMode::keep_alive;
}

// One task per wake-up: it serves requests until none is left to read, then parks the
// connection (or ends it) and ends itself. Owning `self`, it keeps the connection alive.
// Each turn of the loop: read a head, decide how the answer ends the connection, answer,
// stream the body, then go on to the next request or close.
runtime::Task<void> Connection::serve_requests(std::unique_ptr<Connection> self, Phase phase) {
  try {
    claim_workspace();
    RequestHeadParser parser;
    HeadProgress progress{.between_requests = false, .head_timer_running = phase == Phase::first_head};

    for (;;) {
      HeadInfo info;
      const ParseResult parsed = parser.parse(in_.view(), work_->request, info);
      if (parsed.status == ParseStatus::malformed || parsed.status == ParseStatus::too_large) {
        timer_.disarm();
        in_.consume(in_.size());
        release_input();  // the head memory goes back before the closing drain
        const uint16_t status = parsed.status == ParseStatus::malformed ? http::status::bad_request
                                                                        : http::status::request_header_fields_too_large;
        queue_answer(status, ResponseContext{latest_version_, latest_mode_, false});
        co_await close_gracefully(true);
        co_return;
      }
      if (parsed.status == ParseStatus::incomplete) {
        switch (after_incomplete_head(progress)) {
          case HeadStep::parse: break;
          case HeadStep::wait:
            // Answers to pipelined requests go out before we sleep.
            if (pending_output() > 0 && !co_await flush()) co_return;
            if (co_await service_.loop().readable(watch_, timer_)) break;
            queue_answer(http::status::request_timeout, ResponseContext{latest_version_, ConnectionMode::close, false});
            co_await close_gracefully(true);
            co_return;
          case HeadStep::park: wait_again(std::move(self), phase); co_return;
          case HeadStep::go_idle:
            if (pending_output() > 0 && !try_send_now() && !co_await flush()) co_return;
            idle(std::move(self));
            co_return;
          case HeadStep::drop:
            timer_.disarm();
            co_await close_gracefully(false);
            co_return;
          case HeadStep::gone: co_return;
          case HeadStep::refuse:
            // The process's memory for long heads is spent: the client hears that the
            // server, not its request, is the trouble, and may try again.
            timer_.disarm();
            in_.consume(in_.size());
            release_input();  // the closing drain needs only a standard block
            queue_answer(http::status::service_unavailable,
                         ResponseContext{latest_version_, ConnectionMode::close, false});
            co_await close_gracefully(true);
            co_return;
        }
        continue;
      }

      timer_.disarm();
      progress.head_timer_running = false;
      in_.consume(parsed.consumed);
      const http::Request& request = work_->request;
      const ConnectionMode mode = answer_mode(info);
      latest_version_ = request.version;
      latest_mode_ = mode;

      if (info.expect_continue) output().append(continue_line);
      http::Response response = service_.app().handle(request);
      const ResponseContext context{request.version, mode, info.is_head};
      write_head(output(), response, context, service_.date());
      const bool with_body = sends_body(response, context);
      if (with_body && response.body.kind == http::Body::Kind::bytes) {
        output().append(response.body.bytes);
      } else if (with_body && response.body.kind == http::Body::Kind::stream) {
        // Written here rather than in a task of its own: a frame less per answer.
        uint64_t remaining = response.body.stream_length;
        while (remaining > 0) {
          if (pending_output() >= flush_threshold && !co_await flush()) co_return;
          auto chunk = co_await response.body.stream->next();
          // An error or an early end leaves the announced length unmet: what was produced
          // (at least the head) still goes out, then the connection drops.
          if (!chunk || chunk->size == 0) {
            co_await flush();
            co_return;
          }
          const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk->size, remaining));
          remaining -= n;
          if (n < copy_chunk_below) {
            output().append(chunk->data.get(), n);
          } else if (!co_await flush(std::string_view(chunk->data.get(), n))) {
            co_return;
          }
        }
      }
      response.body.stream.reset();  // closes a file as soon as its answer is written
      if (pending_output() >= flush_threshold && !co_await flush()) co_return;

      if (mode != ConnectionMode::keep_alive) {
        const bool linger = !in_.empty() || info.framing != Framing::none;
        if (!try_close_now(linger)) co_await close_gracefully(linger);
        co_return;
      }
      if (info.framing != Framing::none && !co_await discard_body(info)) co_return;
      timer_.disarm();
      progress.between_requests = true;
    }
  } catch (...) {
    // Ends this connection only; its count goes back as it is destroyed.
    runtime::report_fault(runtime::current_thread_name(), runtime::caught_reason());
  }
}

}  // namespace postern::http1
