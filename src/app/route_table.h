#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/application.h"
#include "http/message.h"

namespace postern::app {

/// The methods that guards tested during one request, in evaluation order. Lives on the
/// stack of one handle call; it points to the table's guards.
class TestedMethods {
 public:
  static constexpr size_t capacity = 16;

  void append(const std::string& method) {
    if (size_ < capacity) methods_[size_++] = &method;
  }
  size_t size() const { return size_; }
  /// The methods joined by ", ", as the Allow header carries them.
  std::string joined() const;

 private:
  // Left unset beyond size_: a request fills only what it tests.
  const std::string* methods_[capacity];
  size_t size_ = 0;
};

/// Accepts a request whose method is exactly `method` (case-sensitive).
struct MethodGuard {
  std::string method;

  /// Records the method as tested, then compares.
  bool accepts(std::string_view request_method, TestedMethods& tested) const {
    tested.append(method);
    return request_method == method;
  }
};

enum class MatchMode { exact, prefix };

/// A target that takes the request with the rest of the prepared path behind the pattern.
using Mount = std::function<http::Response(const http::Request&, std::string_view remainder)>;

struct Route {
  std::vector<MethodGuard> guards;
  http::RequestHandler handler;
};

/// Routes tried in order; when no route's guards all accept, the answer is 405.
struct Resource {
  std::vector<Route> routes;
};

struct Entry {
  std::string pattern;  // begins with "/"; at most TestedMethods::capacity guards in a table
  MatchMode mode = MatchMode::exact;
  std::vector<MethodGuard> guards;
  std::variant<Mount, Resource> target;
};

/// 405 with Allow listing the tested methods (no Allow when none was tested), empty body.
http::Response method_not_allowed(const TestedMethods& tested);

/// An ordered list of entries; the first whose path test and entry guards pass answers, and
/// 404 with no fields and an empty body when none does.
class RouteTable final : public http::Handler {
 public:
  /// Appends an entry behind the earlier ones.
  void add(Entry entry) { entries_.push_back(std::move(entry)); }

  http::Response handle(const http::Request& request) override;

 private:
  std::vector<Entry> entries_;
};

}  // namespace postern::app
