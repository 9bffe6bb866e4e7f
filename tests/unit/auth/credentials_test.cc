/*
 * Pins how read_credentials turns two settings into a user and password, or into an error text
 * naming the setting at fault. Two tests hand it a lookup function, so the outcome depends on
 * nothing outside the test. The last calls it without one and swaps the process environment for
 * local buffers during that call.
 */
#include "auth/credentials.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace postern::auth {
namespace {

struct Case {
  const char* name;
  std::optional<std::string> user;  // nullopt: unset
  std::optional<std::string> password;
  std::optional<std::string> error;  // nullopt: accepted as given
};

// The overlong row holds the bytes C0 BA, which a lax decoder would turn into 3A, the colon. It
// has to fail as invalid UTF-8, or a colon could get past the colon check in disguise.
const Case cases[] = {
    {"both_set", "alice", "Secret1", std::nullopt},
    {"both_empty_taken_as_given", "", "", std::nullopt},
    {"utf8_values", "j\xC3\xBCrgen", "\xE2\x82\xAC uro", std::nullopt},
    {"user_unset", std::nullopt, "Secret1", "BASIC_AUTH_USER is not set"},
    {"password_unset", "alice", std::nullopt, "BASIC_AUTH_PASSWORD is not set"},
    {"both_unset_names_user_first", std::nullopt, std::nullopt, "BASIC_AUTH_USER is not set"},
    {"user_with_colon", "al:ice", "Secret1", "BASIC_AUTH_USER contains ':', which Basic authentication cannot carry"},
    {"password_with_colon", "alice", "Sec:ret1",
     "BASIC_AUTH_PASSWORD contains ':', which Basic authentication cannot carry"},
    {"password_only_colon", "alice", ":", "BASIC_AUTH_PASSWORD contains ':', which Basic authentication cannot carry"},
    {"user_invalid_utf8", "al\xFFice", "Secret1", "BASIC_AUTH_USER is not valid UTF-8"},
    {"password_truncated_utf8", "alice", "pw\xE2\x82", "BASIC_AUTH_PASSWORD is not valid UTF-8"},
    {"password_overlong_utf8", "alice", "\xC0\xBA", "BASIC_AUTH_PASSWORD is not valid UTF-8"},
};

TEST(ReadCredentials, SettingsTable) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> environment;
    if (c.user) environment["BASIC_AUTH_USER"] = *c.user;
    if (c.password) environment["BASIC_AUTH_PASSWORD"] = *c.password;
    // A null pointer means unset, while an empty string is a set value, which is what separates
    // the both_empty row from the both_unset row. The pointers lead into the map, which outlives
    // the call.
    const auto got = read_credentials([&](const char* name) -> const char* {
      auto it = environment.find(name);
      return it == environment.end() ? nullptr : it->second.c_str();
    });
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->user, *c.user);
      EXPECT_EQ(got->password, *c.password);
    }
  }
}

// The message may reach standard error, so it must never carry the value.
TEST(ReadCredentials, ErrorNeverContainsTheValue) {
  // The value breaks both rules, bad UTF-8 and a colon, so it is refused whichever is checked
  // first.
  const std::string secret = "top\xFFsecret:value";
  for (const char* which : {"BASIC_AUTH_USER", "BASIC_AUTH_PASSWORD"}) {
    SCOPED_TRACE(which);
    const auto got = read_credentials(
        [&](const char* name) -> const char* { return std::string_view(name) == which ? secret.c_str() : "ok"; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().find("top"), std::string::npos);
    EXPECT_EQ(got.error().find("secret"), std::string::npos);
  }
}

// A private environment of our own buffers, so the test can see them wiped; the same
// name twice is what execve allows.
TEST(ReadCredentials, FromTheProcessEnvironmentRemovesAndWipesBothSettings) {
  char user[] = "BASIC_AUTH_USER=alice";
  char password[] = "BASIC_AUTH_PASSWORD=Secret1";
  char repeated[] = "BASIC_AUTH_PASSWORD=Secret2";
  char neighbour[] = "BASIC_AUTH_PASSWORD_HINT=kept";
  char* entries[] = {user, neighbour, password, repeated, nullptr};
  char** const saved = environ;
  // Until environ is restored, no assertion that can return early may run, or the process would
  // keep an environment made of dead stack arrays. The getenv results are therefore only stored
  // here and judged later.
  environ = entries;
  const auto got = read_credentials();
  const char* user_left = std::getenv("BASIC_AUTH_USER");
  const char* password_left = std::getenv("BASIC_AUTH_PASSWORD");
  const char* neighbour_left = std::getenv("BASIC_AUTH_PASSWORD_HINT");
  environ = saved;

  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->user, "alice");
  EXPECT_EQ(got->password, "Secret1");
  EXPECT_EQ(user_left, nullptr);
  EXPECT_EQ(password_left, nullptr);
  // Comparing pointers shows that the entry still leads to the test's own buffer. Its name begins
  // with BASIC_AUTH_PASSWORD, so a match on the prefix alone would have removed it.
  EXPECT_EQ(neighbour_left, neighbour + std::strlen("BASIC_AUTH_PASSWORD_HINT="));
  EXPECT_STREQ(neighbour, "BASIC_AUTH_PASSWORD_HINT=kept");
  auto wiped = [](const char* bytes, size_t size) {
    return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
  };
  // sizeof covers the name, the '=' and the terminator, so all 22 bytes of the user entry must be
  // zero, not just the value.
  EXPECT_TRUE(wiped(user, sizeof user));
  EXPECT_TRUE(wiped(password, sizeof password));
  EXPECT_TRUE(wiped(repeated, sizeof repeated));
}

}  // namespace
}  // namespace postern::auth
