#include "auth/basic_auth.h"

#include <cstdint>
#include <string>

#include "auth/base64.h"
#include "http/status.h"
#include "http/text.h"

namespace postern::auth {

namespace {

constexpr std::string_view scheme = "Basic ";

// The one Authorization value that passes: the scheme and the canonical encoding of
// "user:password". The strict decoder accepts only canonical text, so a value passes exactly
// when it equals this one; comparing it whole spares a decoding per request. Empty when no
// value can pass.
std::string accepted_value(const Credentials& credentials) {
  if (unusable_reason(credentials.user) || unusable_reason(credentials.password)) return {};
  return std::string(scheme) + base64_encode(credentials.user + ":" + credentials.password);
}

}  // namespace

bool constant_time_equal(std::string_view given, std::string_view expected) {
  // The work depends on the expected length alone: a given value of another length is
  // compared as if it were the expected one, and fails on its length.
  const bool same_size = given.size() == expected.size();
  const char* g = same_size ? given.data() : expected.data();
  const char* e = expected.data();
  const size_t n = expected.size();
  uint64_t difference = same_size ? 0 : 1;
  if (n >= 8) {
    http::find_word(n, [&](size_t at) {
      difference |= http::load_word(g + at) ^ http::load_word(e + at);
      // Keeps the optimiser from turning the loop into an early-exit comparison.
      __asm__ __volatile__("" : "+r"(difference));
      return false;
    });
  } else {
    for (size_t i = 0; i < n; ++i) {
      difference |= static_cast<uint8_t>(g[i] ^ e[i]);
      __asm__ __volatile__("" : "+r"(difference));
    }
  }
  return difference == 0;
}

BasicAuth::BasicAuth(const std::shared_ptr<const Credentials>& credentials, std::unique_ptr<http::Handler> next)
    : next_(std::move(next)), accepted_(accepted_value(*credentials)) {}

bool BasicAuth::authorized(const http::Request& request) const {
  const std::optional<std::string_view> value = request.header("authorization");
  return value && !accepted_.empty() && constant_time_equal(*value, accepted_);
}

http::Response BasicAuth::challenge() {
  // The field text is the same for every refusal: built once, copied whole.
  static const http::HeaderFields fields = [] {
    http::HeaderFields f;
    f.add("www-authenticate", challenge_value);
    return f;
  }();
  http::Response response = http::empty_response(http::status::unauthorized);
  response.headers = fields;
  response.body = http::Body::empty();
  return response;
}

http::Response BasicAuth::handle(const http::Request& request) {
  if (!authorized(request)) return challenge();
  return next_->handle(request);
}

}  // namespace postern::auth
