#include "auth/credentials.h"

#include <cstdlib>
#include <string_view>

#include "http/percent_decode.h"

namespace postern::auth {

namespace {

std::expected<std::string, std::string> read_setting(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup(name);
  if (value == nullptr) return std::unexpected(std::string(name) + " is not set");
  std::string_view text(value);
  // The decoded credentials must split into exactly two parts at ':' and be UTF-8, so
  // such a setting would lock everybody out.
  if (text.find(':') != std::string_view::npos) {
    return std::unexpected(std::string(name) + " contains ':', which Basic authentication cannot carry");
  }
  if (!http::is_valid_utf8(text)) return std::unexpected(std::string(name) + " is not valid UTF-8");
  return std::string(text);
}

}  // namespace

std::expected<Credentials, std::string> read_credentials(const EnvironmentLookup& lookup) {
  auto user = read_setting(lookup, "BASIC_AUTH_USER");
  if (!user) return std::unexpected(std::move(user.error()));
  auto password = read_setting(lookup, "BASIC_AUTH_PASSWORD");
  if (!password) return std::unexpected(std::move(password.error()));
  return Credentials{std::move(*user), std::move(*password)};
}

std::expected<Credentials, std::string> read_credentials() {
  return read_credentials([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace postern::auth
