/*
 * Sends a request to the first entry whose path test and guards both accept it. The path is
 * prepared once; a Mount then receives the remainder behind the pattern, while a Resource tries
 * its routes in order. One TestedMethods passes through all guard checks of a request and supplies
 * the Allow header if it ends in 405.
 */
#include "app/route_table.h"

#include "http/request_path.h"
#include "http/status.h"

namespace postern::app {

namespace {

// Evaluates guards in order, stopping at the first refusal.
bool all_accept(const std::vector<MethodGuard>& guards, std::string_view method, TestedMethods& tested) {
  for (const auto& guard : guards) {
    if (!guard.accepts(method, tested)) return false;
  }
  return true;
}

// The remainder behind the pattern when the path passes the entry's path test.
std::optional<std::string_view> path_test(const Entry& entry, std::string_view path) {
  if (entry.mode == MatchMode::exact) {
    // An empty view still counts as a match; only nullopt means the path differs.
    if (path == entry.pattern) return std::string_view{};
    return std::nullopt;
  }
  if (!path.starts_with(entry.pattern)) return std::nullopt;
  std::string_view rest = path.substr(entry.pattern.size());
  // A prefix must end at a segment boundary: with "/web", "/web/a" leaves "/a" and passes, but
  // "/website" leaves "site" and fails.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

}  // namespace

std::string TestedMethods::joined() const {
  std::string text;
  for (size_t i = 0; i < size_; ++i) {
    if (i > 0) text += ", ";
    text += *methods_[i];
  }
  return text;
}

http::Response method_not_allowed(const TestedMethods& tested) {
  http::Response response = http::empty_response(http::status::method_not_allowed);
  if (tested.size() > 0) response.headers.add("allow", tested.joined());
  return response;
}

http::Response RouteTable::handle(const http::Request& request) {
  // Must outlive path, which may be a view into it.
  std::string decoded;
  const std::string_view path = http::prepare_path(request.path, decoded);
  TestedMethods tested;

  for (const auto& entry : entries_) {
    const std::optional<std::string_view> remainder = path_test(entry, path);
    if (!remainder || !all_accept(entry.guards, request.method, tested)) continue;

    if (const auto* mount = std::get_if<Mount>(&entry.target)) return (*mount)(request, *remainder);
    for (const auto& route : std::get<Resource>(entry.target).routes) {
      if (all_accept(route.guards, request.method, tested)) return route.handler(request);
    }
    // Once a Resource's entry has matched, later entries are not tried.
    return method_not_allowed(tested);
  }
  return http::empty_response(http::status::not_found);
}

}  // namespace postern::app
