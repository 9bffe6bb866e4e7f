#pragma once

#include <expected>
#include <functional>
#include <string>

namespace postern::auth {

/// The one accepted user name and password; read once at start-up, read-only afterwards.
struct Credentials {
  std::string user;
  std::string password;
};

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
