#include "runtime/socket_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/sys.h"

namespace postern::runtime {

ssize_t read_some(IoWatch& watch, char* data, size_t size) {
  for (;;) {
    ssize_t n = sys::read(watch.fd, data, size);
    if (n >= 0) {
      // A short read drained the socket: with edge triggering the next byte brings a new
      // edge. Not so for a hang-up already reported: its end of stream is still to be read.
      if (static_cast<size_t>(n) < size && n > 0 && !watch.hung_up) watch.readable = false;
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) watch.readable = false;
    return -errno;
  }
}

ssize_t write_some(IoWatch& watch, const iovec* parts, int count) {
  for (;;) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL: a peer that went away must fail the write, not signal the process.
    ssize_t n = sys::sendmsg(watch.fd, &message, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) watch.writable = false;
    return -errno;
  }
}

}  // namespace postern::runtime
