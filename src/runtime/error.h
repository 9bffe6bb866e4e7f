#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace postern::runtime {

/// What kind of failure an Error is, the same for the system's and ours.
enum class ErrorKind { not_found, permission_denied, invalid_input, unexpected_eof, other };

/// A failure as a value: an operating-system error with its errno value, or one of our own
/// with a fixed text and no number.
class Error {
 public:
  /// From an errno value; the kind is derived from the number.
  static Error from_errno(int number);
  /// From the current errno.
  static Error last();
  /// An error of ours: no number, its own display text.
  static Error own(ErrorKind kind, std::string_view text);

  int number() const { return number_; }  // 0 when there is none
  ErrorKind kind() const { return kind_; }
  /// "<strerror_r text> (os error N)" for a numbered error, the own text otherwise.
  std::string display() const;
  /// "<strerror_r text> (os error N, ENAME)" for start-up reports.
  std::string describe() const;

 private:
  Error(int number, ErrorKind kind, std::string text) : number_(number), kind_(kind), text_(std::move(text)) {}
  int number_;
  ErrorKind kind_;
  std::string text_;  // only for our own errors
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace postern::runtime
