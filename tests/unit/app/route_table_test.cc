#include "app/route_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/response_fields.h"

namespace postern::app {
namespace {

// A small table of its own: a prefix service, an exact resource guarded per route and an
// exact resource guarded per entry. Each target answers with its own status.
constexpr uint16_t files_status = 230;
constexpr uint16_t home_status = 231;
constexpr uint16_t logo_status = 232;

struct Recorded {
  int files_calls = 0;
  std::string remainder;
};

RouteTable make_table(Recorded& recorded) {
  RouteTable table;
  table.add(Entry{
      .pattern = "/files",
      .mode = MatchMode::prefix,
      .target = Mount{[&recorded](const http::Request&, std::string_view remainder) {
        ++recorded.files_calls;
        recorded.remainder = remainder;
        return http::empty_response(files_status);
      }},
  });
  table.add(Entry{
      .pattern = "/home",
      .mode = MatchMode::exact,
      .target = Resource{{Route{
          .guards = {MethodGuard{"GET"}},
          .handler = [](const http::Request&) { return http::empty_response(home_status); },
      }}},
  });
  table.add(Entry{
      .pattern = "/logo.png",
      .mode = MatchMode::exact,
      .guards = {MethodGuard{"GET"}},
      .target = Resource{{Route{
          .handler = [](const http::Request&) { return http::empty_response(logo_status); },
      }}},
  });
  return table;
}

struct HandleCase {
  const char* name;
  std::string_view method;
  std::string_view path;
  uint16_t status;
  std::optional<std::string_view> allow;      // nullopt: no Allow header
  std::optional<std::string_view> remainder;  // set when the prefix service must be reached
};

const HandleCase handle_cases[] = {
    {"get_home", "GET", "/home", home_status, std::nullopt, std::nullopt},
    {"post_home_not_allowed", "POST", "/home", 405, "GET", std::nullopt},
    {"head_home_not_allowed", "HEAD", "/home", 405, "GET", std::nullopt},
    {"lower_case_get_not_allowed", "get", "/home", 405, "GET", std::nullopt},
    {"encoded_letter_reaches_home", "GET", "/ho%6De", home_status, std::nullopt, std::nullopt},
    {"home_trailing_slash", "GET", "/home/", 404, std::nullopt, std::nullopt},
    {"home_upper_case", "GET", "/HOME", 404, std::nullopt, std::nullopt},
    {"encoded_slash_stays_encoded", "GET", "/home%2F", 404, std::nullopt, std::nullopt},
    {"get_logo", "GET", "/logo.png", logo_status, std::nullopt, std::nullopt},
    {"head_logo_not_found", "HEAD", "/logo.png", 404, std::nullopt, std::nullopt},
    {"lower_case_get_logo_not_found", "get", "/logo.png", 404, std::nullopt, std::nullopt},
    {"encoded_dot_reaches_logo", "GET", "/logo%2Epng", logo_status, std::nullopt, std::nullopt},
    {"unrouted_path", "GET", "/index.html", 404, std::nullopt, std::nullopt},
    {"empty_path", "GET", "", 404, std::nullopt, std::nullopt},
    {"files_alone", "GET", "/files", files_status, std::nullopt, ""},
    {"files_slash", "GET", "/files/", files_status, std::nullopt, "/"},
    {"files_file", "GET", "/files/x", files_status, std::nullopt, "/x"},
    {"files_with_post", "POST", "/files/x", files_status, std::nullopt, "/x"},
    {"files_with_odd_method", "BREW", "/files/x", files_status, std::nullopt, "/x"},
    {"files_nested", "HEAD", "/files/a/b", files_status, std::nullopt, "/a/b"},
    {"files_remainder_is_prepared", "GET", "/files/%41%2F", files_status, std::nullopt, "/A%2F"},
    {"prefix_needs_segment_end", "GET", "/filesx", 404, std::nullopt, std::nullopt},
    {"upper_case_prefix", "GET", "/FILES/x", 404, std::nullopt, std::nullopt},
    {"encoded_prefix_slash_not_a_segment", "GET", "/files%2Fx", 404, std::nullopt, std::nullopt},
    {"encoded_prefix_letter", "GET", "/%66iles/x", files_status, std::nullopt, "/x"},
};

TEST(RouteTable, DispatchTable) {
  for (const auto& c : handle_cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded;
    RouteTable table = make_table(recorded);
    http::Request request;
    request.method = c.method;
    request.path = c.path;

    const http::Response response = table.handle(request);
    EXPECT_EQ(response.status, c.status);
    const auto allow = postern::testing::field_value(response, "allow");
    ASSERT_EQ(allow.has_value(), c.allow.has_value());
    if (allow) {
      EXPECT_EQ(*allow, *c.allow);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(response.body.kind, http::Body::Kind::empty);
      EXPECT_EQ(response.headers.size(), c.allow ? 1u : 0u);
    }
    EXPECT_EQ(recorded.files_calls, c.remainder ? 1 : 0);
    if (c.remainder) {
      EXPECT_EQ(recorded.remainder, *c.remainder);
    }
  }
}

// The tested-method list follows evaluation order across entry and route guards and
// stops at the first refusal of each guard list.
TEST(RouteTable, AllowListsTestedMethodsInEvaluationOrder) {
  struct Case {
    const char* name;
    std::string_view method;
    uint16_t status;
    std::optional<std::string_view> allow;
  };
  const Case cases[] = {
      {"first_refusal_ends_each_guard_list", "DELETE", 405, "PUT, GET, POST"},
      {"later_guard_of_same_route_refuses", "POST", 405, "PUT, GET, POST, PATCH"},
      {"first_route_accepts", "GET", 200, std::nullopt},
      {"guarded_entry_wins_first", "PUT", 299, std::nullopt},
  };
  RouteTable table;
  // An entry whose guard refuses everything but PUT never wins, yet its method is recorded.
  table.add(
      Entry{.pattern = "/r",
            .guards = {MethodGuard{"PUT"}},
            .target = Resource{{Route{.handler = [](const http::Request&) { return http::empty_response(299); }}}}});
  table.add(Entry{.pattern = "/r",
                  .target = Resource{{
                      Route{.guards = {MethodGuard{"GET"}},
                            .handler = [](const http::Request&) { return http::empty_response(200); }},
                      Route{.guards = {MethodGuard{"POST"}, MethodGuard{"PATCH"}},
                            .handler = [](const http::Request&) { return http::empty_response(201); }},
                  }}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = c.method;
    request.path = "/r";
    const http::Response response = table.handle(request);
    EXPECT_EQ(response.status, c.status);
    const auto allow = postern::testing::field_value(response, "allow");
    ASSERT_EQ(allow.has_value(), c.allow.has_value());
    if (allow) {
      EXPECT_EQ(*allow, *c.allow);
    }
  }
}

TEST(RouteTable, ResourceWithoutGuardedRoutesAnswers405WithoutAllow) {
  RouteTable table;
  table.add(Entry{.pattern = "/empty", .target = Resource{}});
  http::Request request;
  request.method = "GET";
  request.path = "/empty";
  const http::Response response = table.handle(request);
  EXPECT_EQ(response.status, 405);
  EXPECT_FALSE(postern::testing::field_value(response, "allow"));
}

TEST(RouteTable, UnmatchedRequestsGetABare404) {
  Recorded recorded;
  RouteTable table = make_table(recorded);
  http::Request request;
  request.method = "GET";
  request.path = "/nothing";
  const http::Response response = table.handle(request);
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(response.body.kind, http::Body::Kind::empty);
}

// More refusing guards than the tested-method list holds: the list keeps the first ones and
// writes nothing beyond its end (the sanitizer build checks the bounds).
TEST(RouteTable, AllowKeepsTheFirstTestedMethodsWhenThereAreMoreThanItHolds) {
  RouteTable table;
  Resource resource;
  std::string expected;
  for (size_t i = 0; i < TestedMethods::capacity + 4; ++i) {
    const std::string method = "M" + std::to_string(i);
    resource.routes.push_back(Route{.guards = {MethodGuard{method}},
                                    .handler = [](const http::Request&) { return http::empty_response(200); }});
    if (i < TestedMethods::capacity) expected += (expected.empty() ? "" : ", ") + method;
  }
  table.add(Entry{.pattern = "/r", .target = std::move(resource)});
  http::Request request;
  request.method = "GET";
  request.path = "/r";
  const http::Response response = table.handle(request);
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(postern::testing::field_value(response, "allow"), expected);
}

}  // namespace
}  // namespace postern::app
