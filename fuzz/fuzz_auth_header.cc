// Property: the gate lets a request through exactly when its first Authorization value is
// "Basic " followed by the canonical Base64 of "user:password" for the configured pair.
// The input picks the configured pair and the header value, so both sides vary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "auth/basic_auth.h"
#include "http/utf8.h"
#include "tests/support/reference_base64.h"

namespace {

// Input layout: user NUL password NUL header-value. Missing parts are empty.
std::string_view take_part(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view user = take_part(rest);
  const std::string_view password = take_part(rest);
  const std::string_view value = rest;

  auto credentials = std::make_shared<const postern::auth::Credentials>(
      postern::auth::Credentials{std::string(user), std::string(password)});
  postern::auth::BasicAuth gate(credentials, nullptr);

  postern::http::Request request;
  request.storage.assign(value);
  request.fields.push_back({"authorization", request.storage});
  const bool accepted = gate.authorized(request);

  // The one value that must pass, when the pair can be carried at all.
  const bool carriable = user.find(':') == std::string_view::npos && password.find(':') == std::string_view::npos;
  const std::string expected =
      "Basic " + postern::testing::encode_base64(std::string(user) + ":" + std::string(password));
  const bool valid_text = postern::http::is_valid_utf8(std::string(user) + std::string(password));
  if (accepted && value != expected) std::abort();  // nothing else gets through
  if (!accepted && value == expected && carriable && valid_text) std::abort();

  // A second field never matters when the first one is wrong.
  request.fields.insert(request.fields.begin(), {"authorization", "Basic Og=="});
  if (gate.authorized(request) != (user.empty() && password.empty())) std::abort();
  return 0;
}
