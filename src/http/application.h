#pragma once

#include <functional>
#include <memory>

#include "http/message.h"

namespace postern::http {

/// A worker's application: a synchronous, never-failing function of the request head.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Response handle(const Request& request) = 0;
};

/// Builds one application; called once on each worker's own thread.
using HandlerFactory = std::function<std::unique_ptr<Handler>()>;

/// A request -> response function inside an application (a route's target).
using RequestHandler = std::function<Response(const Request&)>;

}  // namespace postern::http
