/*
 * Runs requests through the BasicAuth gate and checks both the response and whether the wrapped
 * handler was reached. A table of credentials and authorization values drives most cases, with a
 * counting handler behind the gate telling a refusal from a request that was let through. Expected
 * header values are built with the reference encoder, so the gate isn't judged by its own Base64
 * code. Long credentials and the byte comparison have tests of their own.
 */
#include "auth/basic_auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/reference_base64.h"
#include "tests/support/response_fields.h"

namespace postern::auth {
namespace {

// Stands in for the route table: answers 200 and counts the requests it was given.
class Next final : public http::Handler {
 public:
  // Keeps a reference, so the counter must outlive the handler. The tests declare the int before
  // the gate that owns the handler, and it is therefore destroyed later.
  explicit Next(int& calls) : calls_(calls) {}
  http::Response handle(const http::Request&) override {
    ++calls_;
    return http::text_response(200, "passed");
  }

 private:
  int& calls_;
};

// Encodes whatever it is given, with or without a colon, so the table can also build well-encoded
// but malformed credentials.
std::string basic(std::string_view decoded) { return "Basic " + testing::encode_base64(decoded); }

// Works on its own copy of the text. With it, "u:p>>>", which encodes to "dTpwPj4+", becomes
// "dTpwPj4-": the URL-safe spelling of the same bytes, which the gate must refuse.
std::string replace_all(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

struct Case {
  const char* name;
  std::string user;
  std::string password;
  // Order matters: the two-field rows expect the first value alone to decide, so a right second
  // value can't rescue a wrong first one. An empty list sends no such field, unlike a list holding
  // one empty string.
  std::vector<std::string> authorization;  // values of successive authorization fields
  bool accepted;
};

// Several rows expect a refusal even though the decoded bytes equal the configured ones: a second
// colon, a colon in the user name, and invalid or truncated UTF-8. Matching bytes are therefore
// not enough for acceptance. Empty configured credentials still need the colon, so ":" passes and
// empty text doesn't.
std::vector<Case> cases() {
  const std::string good = basic("alice:Secret1");  // "YWekW9H9D9RxdjC2WV=="
  // Drops the six characters of "Basic " so that rows can put another scheme or separator before
  // the same encoding.
  const std::string encoded = good.substr(6);
  return {
      {"correct_credentials", "alice", "Secret1", {good}, true},
      {"no_field", "alice", "Secret1", {}, false},
      {"empty_value", "alice", "Secret1", {""}, false},
      {"scheme_only", "alice", "Secret1", {"Basic "}, false},
      {"scheme_without_space", "alice", "Secret1", {"Basic"}, false},
      {"lower_case_scheme", "alice", "Secret1", {"basic " + encoded}, false},
      {"upper_case_scheme", "alice", "Secret1", {"BASIC " + encoded}, false},
      {"two_spaces", "alice", "Secret1", {"Basic  " + encoded}, false},
      {"tab_instead_of_space", "alice", "Secret1", {"Basic\t" + encoded}, false},
      {"other_scheme", "alice", "Secret1", {"Bearer " + encoded}, false},
      {"trailing_space", "alice", "Secret1", {good + " "}, false},
      {"space_inside_encoding", "alice", "Secret1", {"Basic YWxpY2U6 U2VjcmV0MQ=="}, false},
      {"missing_padding", "alice", "Secret1", {"Basic YWxpY2U6U2VjcmV0MQ"}, false},
      {"half_padding", "alice", "Secret1", {"Basic YWxpY2U6U2VjcmV0MQ="}, false},
      {"extra_padding", "alice", "Secret1", {good + "="}, false},
      {"nonzero_pad_bits", "alice", "Secret1", {"Basic YWxpY2U6U2VjcmV0MR=="}, false},
      {"plus_alphabet_accepted", "u", "p>>>", {basic("u:p>>>")}, true},
      {"minus_for_plus", "u", "p>>>", {replace_all(basic("u:p>>>"), '+', '-')}, false},
      {"slash_alphabet_accepted", "u", "p>>?", {basic("u:p>>?")}, true},
      {"underscore_for_slash", "u", "p>>?", {replace_all(basic("u:p>>?"), '/', '_')}, false},
      {"byte_0x80_after_credentials", "alice", "Secret1", {good + "\x80"}, false},
      {"byte_0xff_before_scheme", "alice", "Secret1", {"\xFF" + good}, false},
      {"control_byte", "alice", "Secret1", {good + "\x01"}, false},
      {"delete_byte", "alice", "Secret1", {good + "\x7F"}, false},
      {"two_colons", "alice", "Sec:ret", {basic("alice:Sec:ret")}, false},
      {"colon_in_configured_user", "al:ice", "x", {basic("al:ice:x")}, false},
      {"no_colon", "alice", "", {basic("alice")}, false},
      {"first_field_wrong_second_right", "alice", "Secret1", {basic("alice:wrong"), good}, false},
      {"first_field_right_second_wrong", "alice", "Secret1", {good, basic("alice:wrong")}, true},
      {"user_letter_case", "alice", "Secret1", {basic("Alice:Secret1")}, false},
      {"password_letter_case", "alice", "Secret1", {basic("alice:secret1")}, false},
      {"password_prefix", "alice", "Secret1", {basic("alice:Secret")}, false},
      {"password_longer", "alice", "Secret1", {basic("alice:Secret12")}, false},
      {"password_trailing_space", "alice", "Secret1", {basic("alice:Secret1 ")}, false},
      {"user_and_password_swapped", "alice", "Secret1", {basic("Secret1:alice")}, false},
      {"empty_password_sent", "alice", "Secret1", {basic("alice:")}, false},
      {"empty_user_sent", "alice", "Secret1", {basic(":Secret1")}, false},
      {"empty_configured_accepts_colon", "", "", {basic(":")}, true},
      {"empty_configured_refuses_empty_text", "", "", {"Basic "}, false},
      {"empty_configured_refuses_user", "", "", {basic("alice:")}, false},
      {"empty_password_configured", "alice", "", {basic("alice:")}, true},
      {"invalid_utf8_equal_bytes", "\xFF", "x", {basic("\xFF:x")}, false},
      {"truncated_utf8_password_equal_bytes", "u", "p\xC3", {basic("u:p\xC3")}, false},
      {"utf8_credentials", "j\xC3\xBCrgen", "p\xE2\x82\xAC", {basic("j\xC3\xBCrgen:p\xE2\x82\xAC")}, true},
  };
}

TEST(BasicAuth, AuthorizationTable) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // A new gate and counter for each row keep one row's calls from counting in the next.
    BasicAuth gate(std::make_shared<const Credentials>(Credentials{c.user, c.password}), std::make_unique<Next>(calls));
    http::Request request;
    request.method = "GET";
    request.path = "/";
    // An unrelated field comes first, so the gate has to find authorization by name and not by
    // position.
    request.fields.push_back({"host", "example"});
    for (const auto& value : c.authorization) request.fields.push_back({"authorization", value});

    const http::Response response = gate.handle(request);
    if (c.accepted) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(calls, 1);
    } else {
      // Zero calls shows that the refusal came from the gate itself, before the wrapped handler
      // ran.
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(response.status, 401);
      // Stops the test when the field is absent, since the next line dereferences the result.
      ASSERT_TRUE(postern::testing::field_value(response, "www-authenticate"));
      EXPECT_EQ(*postern::testing::field_value(response, "www-authenticate"), "Basic realm=\"Restricted Area\"");
      // Together with the check above, this makes the challenge the only header of a refusal.
      EXPECT_EQ(response.headers.size(), 1u);
      EXPECT_EQ(response.body.kind, http::Body::Kind::empty);
      EXPECT_EQ(response.body.length(), 0u);
    }
  }
}

// Credentials longer than the gate's stack buffer take the other decoding path.
TEST(BasicAuth, LongCredentialsAreCheckedLikeShortOnes) {
  // With "alice:" in front this is 3006 bytes, or 4008 characters once encoded.
  const std::string password(3000, 'p');
  int calls = 0;
  BasicAuth gate(std::make_shared<const Credentials>(Credentials{"alice", password}), std::make_unique<Next>(calls));
  http::Request request;
  const std::string right = basic("alice:" + password);
  // Dropping one 'p' and appending 'q' keeps the length at 3000 and changes only the last byte, so
  // neither a length check nor a comparison of a prefix could refuse it.
  const std::string wrong = basic("alice:" + password.substr(1) + "q");
  request.fields = {{"authorization", wrong}};
  EXPECT_EQ(gate.handle(request).status, 401);
  request.fields = {{"authorization", right}};
  EXPECT_EQ(gate.handle(request).status, 200);
  // Both requests went through the same gate, so a count of one means that the wrong password
  // never reached the handler.
  EXPECT_EQ(calls, 1);
}

TEST(ConstantTimeEqual, ComparesBytesAndLength) {
  struct Row {
    const char* name;
    std::string_view given;
    std::string_view expected;
    bool equal;
  };
  // Rows with embedded NULs give explicit lengths, so that "ab" and "ab" plus a NUL stay different
  // inputs. The 26-byte rows end in a word that starts at offset 18 and overlaps the one at 16;
  // the changed final byte, at offset 25, is seen by that last word alone.
  const Row rows[] = {
      {"both_empty", "", "", true},
      {"same", "Secret1", "Secret1", true},
      {"last_byte_differs", "Secret2", "Secret1", false},
      {"first_byte_differs", "secret1", "Secret1", false},
      {"given_is_prefix", "Secret", "Secret1", false},
      {"expected_is_prefix", "Secret1x", "Secret1", false},
      {"given_empty", "", "Secret1", false},
      {"expected_empty", "x", "", false},
      {"nul_padding_is_not_equal", std::string_view("ab\0", 3), "ab", false},
      {"shorter_given_nul_tail", "ab", std::string_view("ab\0", 3), false},
      // Eight bytes and longer go a word at a time, the last word overlapping its predecessor.
      {"long_same", "Basic YWekW9H9D9RxdjC2WV==", "Basic YWekW9H9D9RxdjC2WV==", true},
      {"long_first_word_differs", "basic YWekW9H9D9RxdjC2WV==", "Basic YWekW9H9D9RxdjC2WV==", false},
      {"long_middle_word_differs", "Basic YWxpY2U6U2VjcmV0MR==", "Basic YWekW9H9D9RxdjC2WV==", false},
      {"long_tail_byte_differs", "Basic YWxpY2U6U2VjcmV0MQ=-", "Basic YWekW9H9D9RxdjC2WV==", false},
      {"given_ends_inside_a_word", "Basic YWxp", "Basic YWxpY2U6U2Vj", false},
      {"given_nul_padded_to_a_word", std::string_view("12345678ab\0\0\0\0\0\0", 16), "12345678ab", false},
      {"given_ends_at_a_word", "12345678", "12345678ab", false},
      {"sixteen_equal", "1234567812345678", "1234567812345678", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(constant_time_equal(r.given, r.expected), r.equal);
  }
}

}  // namespace
}  // namespace postern::auth
