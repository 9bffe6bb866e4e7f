/*
 * Pins a reference decoder and the encoder under test to fixed tables, then compares the two over
 * exhaustive sets of short inputs. The reference pair is called through the nested testing
 * namespace, while the unqualified base64_encode is the encoder under test. The loops judge one
 * side by means of the other, so a failing table row is the better place to start looking.
 */
#include "auth/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/reference_base64.h"

namespace postern::auth {
namespace {

struct Case {
  const char* name;
  std::string_view text;
  std::optional<std::string_view> decoded;  // nullopt: must be refused
};

// The pad-bit rows differ from valid text in unused bits only: 'g' is index 32 (100000) and 'h' is
// 33 (100001), so "Zh==" has a bit set among the four that carry no data. The NUL row gives its
// length because a view built from a plain literal would end before the NUL.
const Case cases[] = {
    // RFC 4648 section 10 vectors
    {"empty", "", ""},
    {"one_byte", "Zg==", "f"},
    {"two_bytes", "Zm8=", "fo"},
    {"three_bytes", "Zm9v", "foo"},
    {"four_bytes", "Zm9vYg==", "foob"},
    {"five_bytes", "Zm9vYmE=", "fooba"},
    {"six_bytes", "Zm9vYmFy", "foobar"},
    {"plus_and_slash", "+/+/", "\xFB\xFF\xBF"},
    {"missing_double_padding", "Zg", std::nullopt},
    {"half_double_padding", "Zg=", std::nullopt},
    {"missing_single_padding", "Zm8", std::nullopt},
    {"extra_padding_after_full_group", "Zm9v=", std::nullopt},
    {"extra_padding_group", "Zm9v====", std::nullopt},
    {"triple_padding", "Z===", std::nullopt},
    {"padding_only", "====", std::nullopt},
    {"single_where_double_needed", "Zg=A", std::nullopt},
    {"padding_in_first_group", "Zg==Zm9v", std::nullopt},
    {"padding_before_symbol", "Zm=v", std::nullopt},
    {"nonzero_pad_bits_double", "Zh==", std::nullopt},
    {"nonzero_pad_bits_single", "Zm9=", std::nullopt},
    {"url_safe_minus", "-_-_", std::nullopt},
    {"url_safe_minus_only", "Pj4-", std::nullopt},
    {"url_safe_underscore_only", "Pz8_", std::nullopt},
    {"leading_space", " Zm9v", std::nullopt},
    {"inner_space", "Zm 9v", std::nullopt},
    {"trailing_line_break", "Zm9v\n", std::nullopt},
    {"crlf_between_groups", "Zm9v\r\nYmFy", std::nullopt},
    {"tab", "Zm9v\tYmFy", std::nullopt},
    {"non_ascii", "Zm9\xC3", std::nullopt},
    {"nul_byte", std::string_view("Zm9\0", 4), std::nullopt},
};

// The reference decoder that the other tests hold the encoder to.
TEST(ReferenceBase64Decode, AcceptsExactlyCanonicalText) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = testing::decode_base64(c.text);
    // Must be an ASSERT: with a result where none is expected, the comparison below would
    // dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.decoded.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.decoded);
    }
  }
}

TEST(Base64Encode, WritesTheCanonicalPaddedText) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the final NUL as a fourth byte, which becomes "AA=="; without it the view
  // would hold three bytes and encode to "//79".
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\xFD\x00"sv, "//79AA=="},
  };
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(base64_encode(bytes), text);
}

// Every string of up to two bytes round-trips, which covers every pad-bit pattern.
TEST(Base64Encode, RoundTripsEveryShortByteString) {
  std::string bytes;
  // Here -1 means the byte is absent, so the loops build 1 empty, 256 one-byte and 65536 two-byte
  // strings.
  for (int a = -1; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      // A second byte without a first would only repeat the one-byte strings.
      if (a < 0 && b >= 0) continue;
      bytes.clear();
      if (a >= 0) bytes += static_cast<char>(a);
      if (b >= 0) bytes += static_cast<char>(b);
      const std::string text = testing::encode_base64(bytes);
      ASSERT_EQ(base64_encode(bytes), text) << "the production encoder agrees with the independent one";
      const auto decoded = testing::decode_base64(text);
      ASSERT_TRUE(decoded.has_value()) << text;
      ASSERT_EQ(*decoded, bytes) << text;
    }
  }
}

// Over all final groups "XY==" and "XYZ=", exactly the canonical ones are accepted: each
// accepted group re-encodes to itself, and there is one per possible byte or byte pair.
TEST(ReferenceBase64Decode, AcceptsAPaddedGroupOnlyWhenItReencodesToItself) {
  // A string_view, because a range-for over a char array would also visit the terminating NUL.
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int accepted_two = 0;
  int accepted_three = 0;
  for (char x : alphabet) {
    for (char y : alphabet) {
      const std::string two{x, y, '=', '='};
      if (const auto decoded = testing::decode_base64(two)) {
        ++accepted_two;
        EXPECT_EQ(base64_encode(*decoded), two);
      }
      for (char z : alphabet) {
        const std::string three{x, y, z, '='};
        if (const auto decoded = testing::decode_base64(three)) {
          ++accepted_three;
          EXPECT_EQ(base64_encode(*decoded), three);
        }
      }
    }
  }
  // Two symbols hold 12 bits for 8 of data, so 256 of the 4096 groups have zero spare bits; three
  // hold 18 for 16, leaving 65536 of 262144. The counts catch canonical groups that were refused,
  // which the re-encoding check can't see.
  EXPECT_EQ(accepted_two, 256);
  EXPECT_EQ(accepted_three, 65536);
}

}  // namespace
}  // namespace postern::auth
