#include "auth/basic_auth.h"

#include <array>
#include <cstdint>
#include <string>

#include "auth/base64.h"
#include "http/percent_decode.h"

namespace postern::auth {

namespace {

constexpr std::string_view scheme = "Basic ";

// Covers any credentials a browser sends; longer values take the heap on the rare path.
constexpr size_t stack_decode_capacity = 1024;

bool allowed_value_bytes(std::string_view value) {
  for (char ch : value) {
    const auto b = static_cast<uint8_t>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

bool credentials_match(std::string_view decoded, const Credentials& expected) {
  if (!http::is_valid_utf8(decoded)) return false;
  const size_t colon = decoded.find(':');
  if (colon == std::string_view::npos || decoded.find(':', colon + 1) != std::string_view::npos) return false;
  // Both comparisons always run, so the time does not tell which part was wrong.
  const bool user_ok = constant_time_equal(decoded.substr(0, colon), expected.user);
  const bool password_ok = constant_time_equal(decoded.substr(colon + 1), expected.password);
  return user_ok & password_ok;
}

}  // namespace

bool constant_time_equal(std::string_view given, std::string_view expected) {
  size_t difference = given.size() ^ expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    difference |= static_cast<uint8_t>(g ^ expected[i]);
    // Keeps the optimiser from turning the loop into an early-exit comparison.
    __asm__ __volatile__("" : "+r"(difference));
  }
  return difference == 0;
}

bool BasicAuth::authorized(const http::Request& request) const {
  const std::optional<std::string_view> value = request.header("authorization");
  if (!value || !allowed_value_bytes(*value) || !value->starts_with(scheme)) return false;
  const std::string_view encoded = value->substr(scheme.size());

  const size_t capacity = base64_max_decoded_size(encoded.size());
  if (capacity <= stack_decode_capacity) {
    std::array<char, stack_decode_capacity> buffer;
    const auto size = base64_decode(encoded, buffer);
    return size && credentials_match(std::string_view(buffer.data(), *size), *credentials_);
  }
  const auto decoded = base64_decode(encoded);
  return decoded && credentials_match(*decoded, *credentials_);
}

http::Response BasicAuth::challenge() {
  http::Response response = http::empty_response(401);
  response.headers.push_back(http::Header{"www-authenticate", std::string(challenge_value)});
  response.body = http::Body::empty();
  return response;
}

http::Response BasicAuth::handle(const http::Request& request) {
  if (!authorized(request)) return challenge();
  return next_->handle(request);
}

}  // namespace postern::auth
