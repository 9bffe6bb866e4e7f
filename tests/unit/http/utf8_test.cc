/*
 * Runs one table of byte strings through both is_valid_utf8 and utf8_lossy, so the verdict and the
 * repaired text are checked on the same input, with long ASCII runs and faults placed around
 * eight-byte boundaries.
 */
#include "http/utf8.h"

#include <gtest/gtest.h>

namespace postern::http {
namespace {

TEST(Utf8, ValidityAndReplacementFollowTheMaximalSubpartRule) {
  struct Case {
    const char* name;
    std::string input;
    bool valid;
    std::string lossy;
  };
  // U+FFFD in UTF-8. A cut but well-begun sequence gives one: E2 82 before z is a single fault. ED
  // A0 80 gives three, because A0 cannot follow ED and each byte then fails alone.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"overlong two-byte", "a\xC0\x80z", false, "a" + r + r + "z"},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"truncated three-byte keeps one replacement", "\xE2\x82z", false, r + "z"},
      {"lone continuation", "\x80", false, r},
      {"truncated at the end", "ok\xF0\x9F\x98", false, "ok" + r},
      {"long ascii run", "abcdefghijklmnopq", true, "abcdefghijklmnopq"},
      {"invalid byte at the end of an eight-byte word", "abcdefg\xFF", false, "abcdefg" + r},
      {"invalid byte behind two words", "abcdefghijklmnop\x80q", false, "abcdefghijklmnop" + r + "q"},
      {"sequence across a word boundary", "abcdef\xE2\x82\xACgh", true, "abcdef\xE2\x82\xACgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
  }
}

}  // namespace
}  // namespace postern::http
