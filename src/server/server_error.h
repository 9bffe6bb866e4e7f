#pragma once

#include <string>

#include "runtime/error.h"

namespace postern::server {

/// Why the server could not start or run: a start error ends the process with the
/// error report, a fatal one with the fatal-error report naming a thread.
struct ServerError {
  enum class Kind { start, fatal };
  Kind kind = Kind::start;
  std::string description;
  std::string thread;  // fatal errors only

  static ServerError start(std::string description) { return {Kind::start, std::move(description), {}}; }
  /// "<what failed>: <os error description>".
  static ServerError start(std::string_view what, const runtime::Error& error) {
    return start(std::string(what) + ": " + error.describe());
  }
  static ServerError fatal(std::string thread, std::string reason) {
    return {Kind::fatal, std::move(reason), std::move(thread)};
  }
  bool is_fatal() const { return kind == Kind::fatal; }
};

template <typename T>
using ServerResult = std::expected<T, ServerError>;

}  // namespace postern::server
