/*
 * Checks how a file name and media type become a Content-Disposition value. A type picks inline or
 * attachment, is_plain_filename decides whether a name can be copied without escaping, and
 * escape_filename_controls rewrites line-breaking bytes before a name is quoted. The writer fills
 * a buffer supplied by the caller, so its output and the capacity function have to agree for the
 * same four arguments, and the helper below ties the two together for the value tests.
 */
#include "static/content_disposition.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace postern::static_content {
namespace {

using namespace std::string_literals;

// The whole value, written into exactly the room that content_disposition_capacity promises;
// by the escaping path unless the name is said to be plain.
std::string content_disposition_value(std::string_view disposition, std::string_view filename,
                                      const std::optional<std::string>& extended_filename, bool plain_name = false) {
  // Both calls must get the same arguments, because the writer is handed only a pointer and no
  // length. The count it returns trims the zero bytes left over when the value is shorter than the
  // capacity.
  std::string out(content_disposition_capacity(disposition, filename, extended_filename, plain_name), '\0');
  out.resize(write_content_disposition(out.data(), disposition, filename, extended_filename, plain_name));
  return out;
}

TEST(DispositionFor, Types) {
  struct Case {
    std::string_view type;
    std::string_view disposition;
  };
  // The slash is part of the match, since textual/plain isn't taken for text, and an application
  // subtype must match whole, since jsonx isn't taken for json.
  const Case cases[] = {
      {"text/anything", "inline"},
      {"image/png", "inline"},
      {"audio/ogg", "inline"},
      {"video/mp4", "inline"},
      {"application/json", "inline"},
      {"application/javascript", "inline"},
      {"application/wasm", "inline"},
      {"application/xhtml+xml", "inline"},    // subtype ends before "+"
      {"application/ld+json", "attachment"},  // subtype "ld"
      {"application/manifest+json", "attachment"},
      {"application/jsonx", "attachment"},
      {"application/octet-stream", "attachment"},
      {"font/woff2", "attachment"},
      {"textual/plain", "attachment"},
      {"nonsense", "attachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(disposition_for(c.type), c.disposition) << c.type;
}

// Every byte value, alone in a short name and at each place of the eight-byte reads of longer
// ones (first word, last overlapping word, the bytes only the last word covers).
TEST(IsPlainFilename, EveryByteAtEveryReadPosition) {
  const auto plain = [](unsigned char b) { return b >= 0x20 && b <= 0x7E && b != '"' && b != '\\'; };
  EXPECT_TRUE(is_plain_filename(""));
  EXPECT_TRUE(is_plain_filename("index.html"));
  for (int b = 0; b < 256; ++b) {
    // Sizes 1 and 7 are shorter than one word and 8 is exactly one. At 13 the last word starts at
    // byte 5, so bytes 8 to 12 are seen only by it; at 16 two words meet without overlap.
    for (size_t size : {size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{16}}) {
      for (size_t at = 0; at < size; ++at) {
        // The filler is itself plain, so the answer depends on the one byte under test.
        std::string name(size, 'a');
        name[at] = static_cast<char>(b);
        ASSERT_EQ(is_plain_filename(name), plain(static_cast<unsigned char>(b))) << b << " at " << at << " of " << size;
      }
    }
  }
}

TEST(EscapeFilenameControls, OnlyTheFourLineBreakingControlsChange) {
  EXPECT_EQ(escape_filename_controls("a\nb\vc\fd\re"), "a%0Ab%0Bc%0Cd%0De");
  // The explicit length is the count of bytes in the literal. The percent sign stays as it is, so
  // an escaped line feed can't be told from a name that already held %0A.
  EXPECT_EQ(escape_filename_controls(std::string("\t\x01\x0E\x0F\x7F%\xC3\xA9", 8)),
            std::string("\t\x01\x0E\x0F\x7F%\xC3\xA9", 8));
}

TEST(ContentDispositionValue, Cases) {
  struct Case {
    const char* name;
    std::string filename;
    std::optional<std::string> extended;
    std::string expected;
  };
  // Inside the quotes non-ASCII bytes stay raw, and the filename* part appears only when an
  // extended name is given. Literals with the s suffix keep their embedded zero byte. The row
  // extended_encodes_line_feed shows that the two names are written independently: one arrives
  // already escaped, the other raw.
  const Case cases[] = {
      {"plain", "index.html", std::nullopt, "inline; filename=\"index.html\""},
      {"non_ascii", "r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.txt",
       "inline; filename=\"r\xC3\xA9sum\xC3\xA9.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt"},
      {"quote_and_backslash", "a\"b\\c", std::nullopt, "inline; filename=\"a\\\"b\\\\c\""},
      {"control_bytes_get_backslash", "\x00\x08\x10\x1F\x7F"s, std::nullopt,
       "inline; filename=\"\\\x00\\\x08\\\x10\\\x1F\\\x7F\""s},
      {"tab_0e_0f_untouched", "\t\x0E\x0F", std::nullopt, "inline; filename=\"\t\x0E\x0F\""},
      {"every_encoded_punctuation", "\xC3\xA9 \"%'()*,-/:;<>?[\\]{}", "\xC3\xA9 \"%'()*,-/:;<>?[\\]{}",
       "inline; filename=\"\xC3\xA9 \\\"%'()*,-/:;<>?[\\\\]{}\"; "
       "filename*=UTF-8''%C3%A9%20%22%25%27%28%29%2A%2C%2D%2F%3A%3B%3C%3E%3F%5B%5C%5D%7B%7D"},
      {"copied_punctuation", "\xC3\xA9!#$&+.=@^_`|~", "\xC3\xA9!#$&+.=@^_`|~",
       "inline; filename=\"\xC3\xA9!#$&+.=@^_`|~\"; filename*=UTF-8''%C3%A9!#$&+.=@^_`|~"},
      {"extended_encodes_line_feed", "\xC3\xA9%0A", "\xC3\xA9\n\x7F",
       "inline; filename=\"\xC3\xA9%0A\"; filename*=UTF-8''%C3%A9%0A%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_disposition_value("inline", c.filename, c.extended), c.expected) << c.name;
  }
}

// The worst names fill the room that content_disposition_capacity promises, exactly.
TEST(ContentDispositionValue, CapacityHoldsTheLongestEncoding) {
  // A quote grows to two bytes and 0xFF to the three of %FF. For attachment that makes 10 + 12 +
  // 80 + 1 + 19 + 120 = 242 bytes, and for inline without the extended part 6 + 12 + 80 + 1 = 99.
  const std::string quotes(40, '"');
  const std::string encoded(40, '\xFF');
  EXPECT_EQ(content_disposition_value("attachment", quotes, encoded).size(),
            content_disposition_capacity("attachment", quotes, encoded, false));
  EXPECT_EQ(content_disposition_value("inline", quotes, std::nullopt).size(),
            content_disposition_capacity("inline", quotes, std::nullopt, false));
}

// A plain name is copied as it is: the value the escaping path writes, in exactly the room
// promised for it.
TEST(ContentDispositionValue, PlainNameIsCopiedAsItIs) {
  std::string every_plain_byte;
  for (char c = 0x20; c < 0x7F; ++c) {
    if (c != '"' && c != '\\') every_plain_byte += c;
  }
  for (const std::string& name : {std::string(), std::string("index.html"), every_plain_byte}) {
    // Passing true for plain_name below is valid only for names that meet this check, since the
    // plain path adds no backslashes.
    ASSERT_TRUE(is_plain_filename(name)) << name;
    const std::string value = content_disposition_value("attachment", name, std::nullopt, true);
    EXPECT_EQ(value, content_disposition_value("attachment", name, std::nullopt)) << name;
    EXPECT_EQ(value, "attachment; filename=\"" + name + "\"") << name;
    EXPECT_EQ(value.size(), content_disposition_capacity("attachment", name, std::nullopt, true)) << name;
  }
}

}  // namespace
}  // namespace postern::static_content
