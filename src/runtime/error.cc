#include "runtime/error.h"

#include <cerrno>
#include <cstring>

namespace postern::runtime {

namespace {
ErrorKind kind_of(int number) {
  switch (number) {
    case ENOENT: return ErrorKind::not_found;
    case EPERM:
    case EACCES: return ErrorKind::permission_denied;
    case EINVAL: return ErrorKind::invalid_input;
    default: return ErrorKind::other;
  }
}

// The system's message for an errno value, as strerror_r gives it.
std::string system_message(int number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  return text;
}

// The symbolic name of an errno value ("EADDRINUSE"), or "E?" when unknown.
std::string_view errno_name(int number) {
  const char* name = strerrorname_np(number);
  return name ? name : "E?";
}
}  // namespace

Error Error::from_errno(int number) { return Error(number, kind_of(number), {}); }
Error Error::last() { return from_errno(errno); }
Error Error::own(ErrorKind kind, std::string_view text) { return Error(0, kind, std::string(text)); }

std::string Error::display() const {
  if (number_ == 0) return text_;
  return system_message(number_) + " (os error " + std::to_string(number_) + ")";
}

std::string Error::describe() const {
  if (number_ == 0) return text_;
  return system_message(number_) + " (os error " + std::to_string(number_) + ", " + std::string(errno_name(number_)) +
         ")";
}

}  // namespace postern::runtime
