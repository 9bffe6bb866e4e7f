/*
 * Sends a message to the service manager as one datagram on the Unix socket named by
 * NOTIFY_SOCKET. The send does not block, and the outcome tells apart a message sent, one dropped
 * because sending would have had to wait, and no manager at all; other failures come back as
 * errors.
 */
#include "machine/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>

#include "runtime/fd.h"

namespace postern::machine {

runtime::Result<NotifyOutcome> send_notification(std::string_view socket_name, std::string_view message) {
  using runtime::Error;
  using runtime::ErrorKind;
  const bool abstract = socket_name.starts_with('@');
  if (!abstract && !socket_name.starts_with('/')) {
    return std::unexpected(
        Error::own(ErrorKind::invalid_input, "NOTIFY_SOCKET is neither an absolute path nor an abstract name"));
  }
  // Zeroed so that a path, copied below without its terminator, still ends in a NUL.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs room for its terminating NUL; an abstract name is exactly its bytes.
  if (socket_name.size() + (abstract ? 0 : 1) > sizeof address.sun_path) {
    // On Linux sun_path has 108 bytes: a path of 108 bytes ends here, an abstract name of that
    // length, '@' included, still fits.
    return std::unexpected(Error::own(ErrorKind::invalid_input, "NOTIFY_SOCKET is too long for a socket address"));
  }
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  if (abstract) address.sun_path[0] = '\0';
  // The length covers just the name's bytes: for an abstract name, trailing zeros would count as
  // part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());

  runtime::Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(Error::last());
  const ssize_t sent = ::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return NotifyOutcome::lost;
  if (sent < 0) return std::unexpected(Error::last());
  // A datagram goes whole or not at all; anything else would be a message cut short.
  if (static_cast<size_t>(sent) != message.size()) {
    return std::unexpected(Error::own(ErrorKind::other, "the notification was cut short"));
  }
  return NotifyOutcome::sent;
}

runtime::Result<NotifyOutcome> notify_service_manager(std::string_view message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  // An empty variable counts as unset, so running without a manager is an outcome and not an
  // error.
  if (name == nullptr || *name == '\0') return NotifyOutcome::no_manager;
  return send_notification(name, message);
}

}  // namespace postern::machine
