#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace postern::auth {

/// The one accepted user name and password; read once at start-up, read-only afterwards.
struct Credentials {
  std::string user;
  std::string password;
};

/// Why a user name or password could never pass the gate, or nothing when it can: the decoded
/// credentials must split into exactly two parts at ':' and be UTF-8.
std::optional<std::string_view> unusable_reason(std::string_view part);

/// Looks up one environment variable by name; nullptr when it is unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

/// Reads BASIC_AUTH_USER and BASIC_AUTH_PASSWORD. The error message names the setting and
/// the reason, never the value.
std::expected<Credentials, std::string> read_credentials(const EnvironmentLookup& lookup);

/// The same, from the process environment; then removes both settings from it and
/// overwrites their bytes, so the password cannot be read later from /proc/<pid>/environ.
/// Start-up only: the environment must not be used by another thread meanwhile.
std::expected<Credentials, std::string> read_credentials();

}  // namespace postern::auth
