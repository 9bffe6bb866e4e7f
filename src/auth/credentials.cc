/*
 * Loads the accepted user name and password through a lookup function and refuses values that
 * could never pass. The user is read first, and the first failure ends the reading with its
 * message. The process variant runs the same reading over getenv and then erases both variables,
 * even when reading failed.
 */
#include "auth/credentials.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "http/utf8.h"

namespace postern::auth {

namespace {

std::expected<std::string, std::string> read_setting(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup(name);
  if (value == nullptr) return std::unexpected(std::string(name) + " is not set");
  std::string_view text(value);
  // Such a setting would lock everybody out.
  if (const auto reason = unusable_reason(text)) return std::unexpected(std::string(name) + " " + std::string(*reason));
  // Copied, because getenv's pointer leads into the bytes that are wiped later.
  return std::string(text);
}

// Every "NAME=value" entry goes, even repeated ones. The bytes are wiped after unsetenv,
// which only drops the pointers: the original block stays readable in /proc/<pid>/environ.
void erase_from_environment(std::string_view name) {
  // Gathered before unsetenv, which takes the pointers out of environ and so leaves no way to find
  // the strings.
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // A full prefix match proves the entry long enough for the index.
    if (std::strncmp(*entry, name.data(), name.size()) == 0 && (*entry)[name.size()] == '=') entries.push_back(*entry);
  }
  ::unsetenv(std::string(name).c_str());
  for (char* entry : entries) ::explicit_bzero(entry, std::strlen(entry));
}

}  // namespace

std::optional<std::string_view> unusable_reason(std::string_view part) {
  // User "a:b" with password "c" would join to "a:b:c", which splits into three parts.
  if (part.find(':') != std::string_view::npos) return "contains ':', which Basic authentication cannot carry";
  if (!http::is_valid_utf8(part)) return "is not valid UTF-8";
  return std::nullopt;
}

std::expected<Credentials, std::string> read_credentials(const EnvironmentLookup& lookup) {
  auto user = read_setting(lookup, "BASIC_AUTH_USER");
  if (!user) return std::unexpected(std::move(user.error()));
  auto password = read_setting(lookup, "BASIC_AUTH_PASSWORD");
  if (!password) return std::unexpected(std::move(password.error()));
  return Credentials{std::move(*user), std::move(*password)};
}

std::expected<Credentials, std::string> read_credentials() {
  auto credentials = read_credentials([](const char* name) -> const char* { return std::getenv(name); });
  erase_from_environment("BASIC_AUTH_USER");
  erase_from_environment("BASIC_AUTH_PASSWORD");
  return credentials;
}

}  // namespace postern::auth
