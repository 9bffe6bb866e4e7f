/*
 * Follows a request path through its two steps. prepare_path decodes what the route table may see
 * and leaves some escapes in place; append_segments then decodes the part behind the mount,
 * resolves ".." and builds a relative file path or returns a rejection. Each step has its own
 * tables, and the last test chains them, because text left or formed by the first step is decoded
 * again by the second.
 */
#include "http/request_path.h"

#include <gtest/gtest.h>

#include <string>

namespace postern::http {
namespace {

using Kind = SegmentRejection::Kind;

// Step 1: what the route table matches.
TEST(PreparePath, Table) {
  // The escapes for '/', '%' and '+' stay as they are, in either case of hex digit, and other
  // valid ones are decoded in a single pass. In "/%%34%31" the first '%' has no two hex digits
  // behind it and stays, then %34 and %31 become '4' and '1'. The result "/%41" looks like an
  // escape but is not read again. Decoded bytes that are not valid UTF-8 become the replacement
  // character, once for the cut-off pair E2 82.
  struct Case {
    const char* name;
    std::string_view path;
    std::string_view prepared;
  };
  // clang-format off
  const Case cases[] = {
      {"plain_path_untouched", "/web/a.txt", "/web/a.txt"},
      {"encoded_slash_kept", "/%2F", "/%2F"},
      {"encoded_slash_lower_case_kept", "/a%2fb", "/a%2fb"},
      {"encoded_percent_kept", "/100%25", "/100%25"},
      {"encoded_plus_kept", "/a%2Bb", "/a%2Bb"},
      {"encoded_dot_decoded", "/favicon%2Eico", "/favicon.ico"},
      {"lower_case_hex_decoded", "/%7euser", "/~user"},
      {"kept_escape_beside_decoded_one", "/%2E%2F%2B%25", "/.%2F%2B%25"},
      {"lone_high_byte_becomes_replacement", "/%E8", "/\xEF\xBF\xBD"},
      {"valid_utf8_sequence_decoded", "/caf%C3%A9", "/caf\xC3\xA9"},
      {"truncated_sequence_replaced_once", "/%E2%82x", "/\xEF\xBF\xBDx"},
      {"percent_at_end_kept", "/a%", "/a%"},
      {"percent_one_digit_kept", "/a%4", "/a%4"},
      {"percent_non_hex_kept", "/%zz%41", "/%zzA"},
      {"decoded_bytes_not_rescanned", "/%2541", "/%2541"},
      {"percent_then_escape", "/%%41", "/%A"},
      {"produced_escape_not_rescanned", "/%%34%31", "/%41"},
      {"decoded_percent_never_produced", "/%%32%35", "/%25"},
      {"dot_segments_not_normalised", "/web/../%2E%2E/x", "/web/../../x"},
      {"repeated_slashes_kept", "//web//x%20y", "//web//x y"},
      {"empty_path_without_data", std::string_view(), ""},  // what a target without "/" leaves
  };
  // clang-format on
  for (const auto& c : cases) {
    // The returned view may point into storage, so storage must live until the comparison is done.
    std::string storage;
    EXPECT_EQ(prepare_path(c.path, storage), c.prepared) << c.name;
  }
}

TEST(PreparePath, UsesThePathAsReceivedWhenNothingIsReplaced) {
  // The std::string gives each path a buffer of its own, whose address can be compared below. Kept
  // escapes and malformed ones both count as nothing replaced.
  for (const std::string path : {"/web/a.txt", "/web/%2F/a%25b%2B", "/a%zz%"}) {
    std::string storage;
    const std::string_view prepared = prepare_path(path, storage);
    // The same address proves that no copy was made. It also means the result is valid only as
    // long as the received path is.
    EXPECT_EQ(prepared.data(), path.data()) << path;
    EXPECT_EQ(prepared.size(), path.size()) << path;
    EXPECT_TRUE(storage.empty()) << path;
  }
}

// Step 2: the relative file path behind the mount, appended behind what `out` holds.
TEST(AppendSegments, Walk) {
  // Segments are joined with single slashes, empty ones are dropped, and ".." removes the last one
  // kept. "/a/b/../../c" grows to a/b, shrinks to a, then to nothing, and ends as c. In "/a//.."
  // the empty segment was never kept, so ".." removes a. Escapes are decoded once: "/a%252Fb"
  // turns %25 into '%' and leaves the 2F behind it as plain text.
  struct Case {
    const char* name;
    std::string_view remainder;
    std::string relative;
  };
  // clang-format off
  const Case cases[] = {
      {"mount_itself", "", ""},
      {"nothing_without_data", std::string_view(), ""},
      {"mount_with_slash", "/", ""},
      {"two_segments", "/a/b", "a/b"},
      {"empty_segments_vanish", "//a//b/", "a/b"},
      {"dot_dot_drops_last", "/x/../a.txt", "a.txt"},
      {"dot_dot_clamped_at_top", "/../../a.txt", "a.txt"},
      {"dot_dot_alone", "/..", ""},
      {"dot_dot_twice_inside", "/a/b/../../c", "c"},
      {"dot_dot_after_empty", "/a//..", ""},
      {"escaped_dots_decode", "/%2e%2e/a.txt", "a.txt"},
      {"escaped_percent_kept_once", "/a%252Fb", "a%2Fb"},
      {"escaped_plus", "/a%2Bb", "a+b"},
      {"plain_plus", "/a+b", "a+b"},
      {"lone_percent_stays", "/a%zz%", "a%zz%"},
      {"every_escape_decoded", "/a%25%2bc%zz%4", "a%+c%zz%4"},
      {"backslash_is_ordinary", "/a\\b", "a\\b"},
      {"inner_colon_is_ordinary", "/x:y", "x:y"},
      {"trailing_star_is_ordinary", "/a*", "a*"},
      {"inner_dot", "/a.b/c.d", "a.b/c.d"},
      {"non_ascii", "/%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"raw_non_ascii", "/\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"long_segments", "/abcdefghijklmnop/qrstuvwxyz0123456789.txt", "abcdefghijklmnop/qrstuvwxyz0123456789.txt"},
      {"dot_dot_after_long_segments", "/abcdefghij/klmnopqrstu/../vw", "abcdefghij/vw"},
      {"escape_behind_eight_plain_bytes", "/abcdefgh%41ijk/lmnopqrstuv", "abcdefghAijk/lmnopqrstuv"},
      {"raw_non_ascii_in_a_long_segment", "/abcdefg\xC3\xA9hijklmnop", "abcdefg\xC3\xA9hijklmnop"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The prefix stands for the base directory: ".." never climbs into it.
    std::string out = "/base/";
    const auto rejection = append_segments(c.remainder, out);
    EXPECT_FALSE(rejection) << c.name;
    // Comparing the whole string also catches damage to the prefix, a doubled slash behind it, or
    // a slash left at the end.
    EXPECT_EQ(out, "/base/" + c.relative) << c.name;
  }
}

// Two segments of every length up to past two eight-byte reads, with and without a ".." between:
// the walk finds each "/" wherever it falls in a read.
TEST(AppendSegments, SlashAtEveryReadPosition) {
  for (size_t a = 0; a <= 17; ++a) {
    for (size_t b = 0; b <= 17; ++b) {
      const std::string first(a, 'a'), second(b, 'b');
      // An empty segment vanishes together with its slash. Lengths 3 and 2 give "aaa/bb", while 0
      // and 2 give just "bb".
      const std::string joined = a == 0 || b == 0 ? first + second : first + "/" + second;
      std::string out = "/base/";
      EXPECT_FALSE(append_segments("/" + first + "/" + second, out)) << a << " " << b;
      EXPECT_EQ(out, "/base/" + joined) << a << " " << b;
      // The walk appends to what is there, so the earlier result has to be cleared.
      out = "/base/";
      // This remainder has no leading slash, which moves the segments by one byte against the case
      // above. With a length of 0 it starts with "/..", which has nothing to remove, and the
      // result is still the second segment alone.
      EXPECT_FALSE(append_segments(first + "/../" + second, out)) << a << " " << b;
      EXPECT_EQ(out, "/base/" + second) << a << " " << b;
    }
  }
}

TEST(AppendSegments, Rejections) {
  // The rows also fix the order of the checks. Bad UTF-8 anywhere wins over an escaped slash, and
  // both win over the rules for single segments, where the first refused one is reported. So
  // "/.x/a%2Fb" is refused for its slash and not for its leading dot. A refused segment counts
  // even when a later ".." would have dropped it, as in "/x:/..".
  struct Case {
    const char* name;
    std::string_view remainder;
    SegmentRejection rejection;
    std::string_view message;
  };
  // clang-format off
  const Case cases[] = {
      {"hidden", "/.env", {Kind::starts_with, '.'}, "segment started with invalid character: ('.')"},
      {"single_dot", "/./a.txt", {Kind::starts_with, '.'}, "segment started with invalid character: ('.')"},
      {"three_dots", "/...", {Kind::starts_with, '.'}, "segment started with invalid character: ('.')"},
      {"well_known", "/.well-known/x", {Kind::starts_with, '.'}, "segment started with invalid character: ('.')"},
      {"hidden_after_dot_dot", "/a/../.env", {Kind::starts_with, '.'}, "segment started with invalid character: ('.')"},
      {"escaped_slash_upper", "/a%2Fb", {Kind::contains, '/'}, "segment contained invalid character ('/')"},
      {"escaped_slash_lower", "/a%2fb", {Kind::contains, '/'}, "segment contained invalid character ('/')"},
      {"star", "/*x", {Kind::starts_with, '*'}, "segment started with invalid character: ('*')"},
      {"colon", "/x:", {Kind::ends_with, ':'}, "segment ended with invalid character: (':')"},
      {"less_than", "/a%3C", {Kind::ends_with, '<'}, "segment ended with invalid character: ('<')"},
      {"greater_than", "/a%3E", {Kind::ends_with, '>'}, "segment ended with invalid character: ('>')"},
      {"rejected_even_if_later_popped", "/x:/..", {Kind::ends_with, ':'}, "segment ended with invalid character: (':')"},
      {"lone_high_byte", "/%E8", {Kind::invalid_utf8, 0}, "path is not a valid UTF-8 string after percent-decoding"},
      {"raw_high_byte", "/a\xE8", {Kind::invalid_utf8, 0}, "path is not a valid UTF-8 string after percent-decoding"},
      {"utf8_checked_before_slash", "/%E8%2F", {Kind::invalid_utf8, 0},
       "path is not a valid UTF-8 string after percent-decoding"},
      {"raw_high_byte_in_a_long_segment", "/abcdefgh\xE8ijklmnop", {Kind::invalid_utf8, 0},
       "path is not a valid UTF-8 string after percent-decoding"},
      {"first_refused_segment_named", "/x:/y</.z", {Kind::ends_with, ':'}, "segment ended with invalid character: (':')"},
      // A refused segment does not hide what comes later and is checked first.
      {"escaped_slash_behind_refused_segment", "/.x/a%2Fb", {Kind::contains, '/'},
       "segment contained invalid character ('/')"},
      {"high_byte_behind_refused_segment", "/.x/a\xE8", {Kind::invalid_utf8, 0},
       "path is not a valid UTF-8 string after percent-decoding"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Nothing is checked about this string after a rejection, so a caller should not rely on what
    // it holds then.
    std::string out;
    const auto rejection = append_segments(c.remainder, out);
    // The lines below dereference the rejection, so the test must stop here if there is none.
    ASSERT_TRUE(rejection) << c.name;
    EXPECT_EQ(*rejection, c.rejection) << c.name;
    EXPECT_EQ(rejection->message(), c.message) << c.name;
  }
}

// Both steps as a request meets them: the tree decodes what the route table left escaped.
TEST(RequestPath, FromTargetToFile) {
  // "/web/%2525" passes the first step unchanged, since %25 is kept, and the second turns it into
  // "%25". In "/web/%%45%38" the first step forms "%E8", which the second decodes to a lone high
  // byte and refuses. "/web/%ff.txt" goes the other way: the first step has already put the
  // replacement character there, which is valid UTF-8 and so a usable name.
  struct Case {
    const char* name;
    std::string_view path;
    std::string_view result;  // the relative path, or the rejection's text
  };
  // clang-format off
  const Case cases[] = {
      {"plain", "/web/css/site.css", "css/site.css"},
      {"escaped_percent_decoded_once_per_step", "/web/%2525", "%25"},
      {"escape_formed_by_the_first_step", "/web/%%45%38", "path is not a valid UTF-8 string after percent-decoding"},
      {"replacement_character_is_a_name", "/web/%ff.txt", "\xEF\xBF\xBD.txt"},
      {"escaped_slash_reaches_the_tree", "/web/a%2Fb", "segment contained invalid character ('/')"},
      {"escaped_dots", "/web/%2e%2e/%2e%2e/a", "a"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string storage;
    const std::string_view prepared = prepare_path(c.path, storage);
    // The next lines cut off four characters, which is right only if the mount is still at the
    // front after decoding. The slash behind it stays with the remainder.
    ASSERT_TRUE(prepared.starts_with("/web")) << c.name;
    std::string out;
    const auto rejection = append_segments(prepared.substr(4), out);
    // One column serves both outcomes: a refused row compares the message text, an accepted one
    // the relative path.
    EXPECT_EQ(rejection ? rejection->message() : out, c.result) << c.name;
  }
}

}  // namespace
}  // namespace postern::http
