#include "http/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/utf8.h"
#include "tests/support/guarded_bytes.h"

namespace postern::http {
namespace {

using testing::GuardedBytes;

// Each word helper below is checked against a plain loop over the same bytes.

uint8_t lane_of(uint64_t word, size_t lane) { return static_cast<uint8_t>(word >> (8 * lane)); }

// Builds the expected marks one lane at a time, with the top bit of a lane set where the rule
// holds. Lane 0 is the lowest byte, so a match in lane 2 alone gives 0x800000.
template <typename ByteRule>
uint64_t reference_marks(uint64_t word, ByteRule rule) {
  uint64_t marks = 0;
  for (size_t lane = 0; lane < 8; ++lane) {
    if (rule(lane_of(word, lane))) marks |= uint64_t{0x80} << (8 * lane);
  }
  return marks;
}

// memcpy takes the bytes in the machine's own order without any demand on alignment. On a
// little-endian machine bytes[0] becomes lane 0.
uint64_t word_of(const uint8_t (&bytes)[8]) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Every byte value in every lane over a few backgrounds, then every pair of values in each
// two neighbouring lanes: where a carry or a borrow between lanes would show.
template <typename Fn>
void for_each_test_word(Fn&& fn) {
  // Many of these values sit on the edge of a tested range: 1F and 20 around the control bytes, 7F
  // and 80 around the end of ASCII, and the first and last letters of both cases.
  static constexpr uint8_t backgrounds[] = {0x00, 0x01, 0x1F, 0x20, '%',  '-',  '/',
                                            'A',  'Z',  'a',  'z',  0x7F, 0x80, 0xFF};
  uint8_t bytes[8];
  for (const uint8_t background : backgrounds) {
    for (size_t lane = 0; lane < 8; ++lane) {
      // The counter is wider than a byte, because a uint8_t would wrap from 255 to 0 and never end
      // the loop.
      for (unsigned v = 0; v < 256; ++v) {
        std::memset(bytes, background, sizeof bytes);
        bytes[lane] = static_cast<uint8_t>(v);
        // Stopping at the first false keeps a broken helper from reporting hundreds of thousands
        // of failures.
        if (!fn(word_of(bytes))) return;
      }
    }
  }
  // Seven neighbouring pairs with 65536 value pairs each make 458752 words. Running the tests per
  // lane alone would miss a fault that needs two particular values side by side.
  for (size_t lane = 0; lane + 1 < 8; ++lane) {
    for (unsigned v = 0; v < 256; ++v) {
      for (unsigned w = 0; w < 256; ++w) {
        std::memset(bytes, 'a', sizeof bytes);
        bytes[lane] = static_cast<uint8_t>(v);
        bytes[lane + 1] = static_cast<uint8_t>(w);
        if (!fn(word_of(bytes))) return;
      }
    }
  }
}

bool is_letter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

TEST(WordMarks, MatchAPlainByteLoop) {
  struct Case {
    const char* name;
    uint64_t (*marks)(uint64_t);
    bool (*reference)(uint8_t);
    // An inexact helper serves callers that look for the first match, for whom a false mark above
    // a true one does no harm. Code that counts marks or uses all of them needs a helper with this
    // flag set.
    bool every_mark_exact;  // otherwise only the lowest mark is promised
  };
  // clang-format off
  const Case cases[] = {
      {"zero_bytes", zero_bytes, [](uint8_t b) { return b == 0; }, false},
      {"bytes_equal_percent", [](uint64_t w) { return bytes_equal(w, '%'); }, [](uint8_t b) { return b == '%'; }, false},
      {"bytes_equal_slash", [](uint64_t w) { return bytes_equal(w, '/'); }, [](uint8_t b) { return b == '/'; }, false},
      {"bytes_equal_0x01", [](uint64_t w) { return bytes_equal(w, '\x01'); }, [](uint8_t b) { return b == 0x01; }, false},
      {"bytes_equal_0x80", [](uint64_t w) { return bytes_equal(w, '\x80'); }, [](uint8_t b) { return b == 0x80; }, false},
      {"bytes_equal_0xFF", [](uint64_t w) { return bytes_equal(w, '\xFF'); }, [](uint8_t b) { return b == 0xFF; }, false},
      {"control_bytes", control_bytes, [](uint8_t b) { return b < 0x20 || b == 0x7F; }, false},
      {"non_ascii_bytes", non_ascii_bytes, [](uint8_t b) { return b >= 0x80; }, true},
      {"upper_letters", upper_letters, [](uint8_t b) { return b >= 'A' && b <= 'Z'; }, true},
      {"name_letters", name_letters, [](uint8_t b) { return is_letter(b) || b == '-'; }, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for_each_test_word([&](uint64_t word) {
      const uint64_t got = c.marks(word);
      const uint64_t want = reference_marks(word, c.reference);
      // countr_zero gives 64 for zero, so a word without a match must produce no mark at all, even
      // from an inexact helper. The last test refuses bits outside the top bit of each lane.
      const bool right = c.every_mark_exact
                             ? got == want
                             : std::countr_zero(got) == std::countr_zero(want) && (got & ~byte_highs) == 0;
      if (!right) ADD_FAILURE() << std::hex << "word " << word << ": got " << got << ", want " << want;
      return right;
    });
  }
}

TEST(WordMarks, LaneCountsFollowTheMarks) {
  for (size_t lanes = 0; lanes <= 8; ++lanes) {
    // Marks the lowest lanes: for 3 this is 0x808080. Eight is handled apart because shifting a
    // 64-bit value by 64 is undefined.
    const uint64_t run = lanes == 8 ? byte_highs : byte_highs & ((uint64_t{1} << (8 * lanes)) - 1);
    // Marks above the first gap do not count.
    EXPECT_EQ(marked_lanes(run | (lanes < 7 ? uint64_t{0x80} << (8 * (lanes + 1)) : 0)), lanes);
    // For 3, lanes 3 to 7 are marked and the answer is 3. A word without marks gives 8, one past
    // the last lane, so a caller can use the result as a length.
    EXPECT_EQ(first_marked_lane(lanes == 8 ? 0 : uint64_t{0x80} << (8 * lanes) | (byte_highs & ~run)), lanes);
  }
}

TEST(LowerAsciiLetters, LowersCapitalsAndNothingElseInEveryLane) {
  for_each_test_word([](uint64_t word) {
    uint64_t want = 0;
    for (size_t lane = 0; lane < 8; ++lane) {
      // The cast to an unsigned byte comes before widening. A negative char would otherwise spread
      // its sign bit over the lanes above.
      want |= uint64_t{static_cast<uint8_t>(ascii_lower(static_cast<char>(lane_of(word, lane))))} << (8 * lane);
    }
    const uint64_t got = lower_ascii_letters(word);
    if (got != want) ADD_FAILURE() << std::hex << "word " << word << ": got " << got << ", want " << want;
    return got == want;
  });
}

// The word is read at the end of a readable page, as the last eight bytes a head can hold.
TEST(LowerNameWord, LowersTheLeadingNameRunOnly) {
  GuardedBytes page;
  for_each_test_word([&](uint64_t word) {
    char original[8];
    std::memcpy(original, &word, sizeof original);
    // The helper changes the text in place, so the bytes are written anew for each word and the
    // original is kept to work out the expected result.
    char* at = page.room(8);
    std::memcpy(at, original, sizeof original);
    size_t want_length = 0;
    while (want_length < 8 &&
           (is_letter(static_cast<uint8_t>(original[want_length])) || original[want_length] == '-')) {
      ++want_length;
    }
    char want[8];
    // Bytes behind the run must stay as they were, capitals included. "Ab: Text" becomes "ab:
    // Text" with length 2, because the colon ends the run before the 'T'.
    for (size_t i = 0; i < 8; ++i) want[i] = i < want_length ? ascii_lower(original[i]) : original[i];
    const size_t length = lower_name_word(at);
    const bool right = length == want_length && std::memcmp(at, want, 8) == 0;
    if (!right) ADD_FAILURE() << std::hex << "word " << word << ": length " << length << ", want " << want_length;
    return right;
  });
}

TEST(FindWord, CoversTheTextWithTheLastWordEndingAtItsEnd) {
  // Eight is the smallest size that holds a full word; below it the last offset, size - 8, would
  // wrap around.
  for (size_t size = 8; size <= 41; ++size) {
    SCOPED_TRACE(size);
    std::vector<size_t> offsets;
    EXPECT_FALSE(find_word(size, [&](size_t at) {
      offsets.push_back(at);
      return false;
    }));
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(offsets.back(), size - 8);
    for (size_t i = 0; i + 1 < offsets.size(); ++i) EXPECT_EQ(offsets[i], 8 * i);
    // The last word may overlap the one before it, so no tail loop is needed. Size 13 is read at 0
    // and 5, size 16 at 0 and 8, and size 17 at 0, 8 and 9.
    EXPECT_EQ(offsets.size(), (size + 7) / 8);
    size_t calls = 0;
    // The callback reports a hit on its second call, or on its first at size 8, where there is no
    // second word.
    EXPECT_TRUE(find_word(size, [&](size_t) { return ++calls == 2 || size == 8; }));
    EXPECT_EQ(calls, size <= 8 ? 1u : 2u) << "stops at the first word found";
  }
}

// Every byte value at every position of texts 0 to 40 bytes long over two backgrounds, each
// text ending right before an unreadable page, so a read past its end faults.
template <typename Fn>
void for_each_guarded_text(Fn&& fn) {
  GuardedBytes page;
  std::string text;
  for (size_t size = 0; size <= 40; ++size) {
    // One background is lower case and one upper case, so the helpers that change or ignore case
    // meet both.
    for (const char background : {'a', 'Q'}) {
      text.assign(size, background);
      // The plain background is tried on its own, which is also how the empty text is covered.
      if (!fn(page.place(text))) return;
      for (size_t at = 0; at < size; ++at) {
        for (unsigned v = 0; v < 256; ++v) {
          // Resetting the text removes the byte planted at the previous position, so each text
          // differs from its background in at most one place.
          text.assign(size, background);
          text[at] = static_cast<char>(v);
          if (!fn(page.place(text))) return;
        }
      }
    }
  }
}

std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      // Byte E8 is shown as \xE8. The std::string in the middle makes both plus signs join text;
      // adding a char directly to the literal would move its pointer instead.
      out += "\\x" + std::string(1, "0123456789ABCDEF"[b >> 4]) + "0123456789ABCDEF"[b & 15];
    }
  }
  return out;
}

TEST(TextScans, MatchAPlainByteLoopUpToAnUnreadablePage) {
  struct Case {
    const char* name;
    bool (*scan)(std::string_view);
    bool (*reference)(std::string_view);
  };
  // clang-format off
  const Case cases[] = {
      {"has_non_ascii", has_non_ascii,
       [](std::string_view t) { for (char c : t) if (static_cast<uint8_t>(c) >= 0x80) return true; return false; }},
      // A rule whose marks above the lowest may be wrong, through the same loop.
      {"any_byte_percent",
       [](std::string_view t) { return any_byte(t, [](uint64_t w) { return bytes_equal(w, '%'); },
                                                [](unsigned char c) { return c == '%'; }); },
       [](std::string_view t) { return t.find('%') != std::string_view::npos; }},
      {"any_byte_control",
       [](std::string_view t) { return any_byte(t, control_bytes, [](unsigned char c) { return c < 0x20 || c == 0x7F; }); },
       [](std::string_view t) { for (char c : t) if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return true; return false; }},
      {"is_field_value", is_field_value,
       [](std::string_view t) {
         for (char c : t) {
           const auto b = static_cast<uint8_t>(c);
           if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
         }
         return true; }},
      {"equals_ascii_case_blind",
       [](std::string_view t) { return equals_ascii_case_blind(t, std::string(t.size(), 'a')) ||
                                       equals_ascii_case_blind(t, std::string(t.size(), 'q')); },
       [](std::string_view t) {
         const auto all = [t](char lower, char upper) {
           for (char c : t) if (c != lower && c != upper) return false;
           return true;
         };
         return all('a', 'A') || all('q', 'Q'); }},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for_each_guarded_text([&](std::string_view text) {
      const bool got = c.scan(text);
      if (got != c.reference(text)) ADD_FAILURE() << "\"" << shown(text) << "\": got " << got;
      return got == c.reference(text);
    });
  }
}

// The skip stops at the first marked byte of the whole words from its start, or behind the
// last whole word, and shows each word it read (the marked one too) to its visitor.
TEST(IsFieldValue, TabAndBytesFromSpaceUpExceptDelete) {
  EXPECT_TRUE(is_field_value("a\tb \x80\xFF~"));
  for (int b = 0; b < 0x20; ++b) {
    if (b == '\t') continue;
    EXPECT_FALSE(is_field_value(std::string("a") + static_cast<char>(b))) << b;
  }
  EXPECT_FALSE(is_field_value("a\x7F"));
  // The same bytes inside and behind runs long enough to be read eight at a time.
  const std::string run = "abcdefgh\x80\xFFijklmnop";
  EXPECT_TRUE(is_field_value(run + "\t" + run));
  for (int b : {0x00, 0x01, 0x09 - 1, 0x0A, 0x1F, 0x7F}) {
    for (size_t at : {size_t{0}, size_t{7}, size_t{8}, run.size()}) {
      std::string value = run + run;
      value.insert(at, 1, static_cast<char>(b));
      EXPECT_FALSE(is_field_value(value)) << b << " at " << at;
    }
  }
}

TEST(SkipWords, StopsAtTheFirstMarkedByteOfTheWholeWordsUpToAnUnreadablePage) {
  struct Rule {
    const char* name;
    uint64_t (*marks)(uint64_t);
    bool (*marked)(uint8_t);
    char end_mark;  // ends a text for skip_words_to_mark
  };
  GuardedBytes page;
  std::string ended;
  const Rule rules[] = {
      {"percent", [](uint64_t w) { return bytes_equal(w, '%'); }, [](uint8_t b) { return b == '%'; }, '%'},
      {"control", control_bytes, [](uint8_t b) { return b < 0x20 || b == 0x7F; }, '\r'},
      {"non_ascii", non_ascii_bytes, [](uint8_t b) { return b >= 0x80; }, '\x80'},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.name);
    std::string copy;
    std::vector<size_t> offsets;
    for_each_guarded_text([&](std::string_view text) {
      for (const size_t from : {0uz, 1uz, 5uz, 8uz, 13uz}) {
        if (from > text.size()) break;
        const size_t whole_end = from + (text.size() - from) / 8 * 8;
        size_t want = from;
        while (want < whole_end && !rule.marked(static_cast<uint8_t>(text[want]))) ++want;
        copy.assign(text.size(), '-');
        offsets.clear();
        const size_t got = skip_words(text.data(), from, text.size(), rule.marks, [&](size_t at, uint64_t word) {
          offsets.push_back(at);
          store_word(copy.data() + at, word);
        });
        // Every word up to the one that holds the answer, each in its place.
        const size_t words = want == whole_end ? (whole_end - from) / 8 : (want - from) / 8 + 1;
        bool right = got == want && offsets.size() == words;
        for (size_t k = 0; right && k < words; ++k) right = offsets[k] == from + 8 * k;
        right = right && copy.compare(from, 8 * words, text.substr(from, 8 * words)) == 0;
        if (!right) {
          ADD_FAILURE() << "\"" << shown(text) << "\" from " << from << ": got " << got << ", want " << want << ", "
                        << offsets.size() << " words";
          return false;
        }
        // Without a bound: a mark and then seven bytes end the readable ones, as a stored head's
        // CR and padding do.
        ended.assign(text).append(1, rule.end_mark).append(7, 'x');
        const std::string_view placed = page.place(ended);
        size_t want_mark = from;
        while (want_mark < text.size() && !rule.marked(static_cast<uint8_t>(text[want_mark]))) ++want_mark;
        if (skip_words_to_mark(placed.data(), from, rule.marks) != want_mark) {
          ADD_FAILURE() << "\"" << shown(text) << "\" from " << from << " to the mark: want " << want_mark;
          return false;
        }
      }
      return true;
    });
  }
}

TEST(CopyLowered, MatchesAPlainByteLoopUpToAnUnreadablePage) {
  // The destination has guarded memory of its own, apart from the source, so writing past the end
  // of the copy faults just as reading past the end of the text does.
  GuardedBytes destination;
  for_each_guarded_text([&](std::string_view text) {
    std::string want(text);
    for (char& c : want) c = ascii_lower(c);
    char* to = destination.room(text.size());
    copy_lowered(to, text);
    const bool right = std::string_view(to, text.size()) == want;
    if (!right) ADD_FAILURE() << "\"" << shown(text) << "\" gave \"" << shown({to, text.size()}) << "\"";
    return right;
  });
}

// The line finder (sixteen bytes a step where the machine has SSE2, the C library's search
// elsewhere) against a plain byte loop, on the same texts, searched from the start and from
// each later offset up to the end.
TEST(FindLf, MatchesAPlainByteLoop) {
  for_each_guarded_text([&](std::string_view text) {
    for (size_t from = 0; from <= text.size(); from += from < 3 ? 1 : 5) {
      size_t want = from;
      while (want < text.size() && text[want] != '\n') ++want;
      const size_t got = find_lf(text.data(), from, text.size());
      if (got != want) {
        ADD_FAILURE() << "\"" << shown(text) << "\" from " << from << ": got " << got << ", want " << want;
        return false;
      }
    }
    return true;
  });
  // A second LF behind the first one is never the answer.
  for (size_t size = 1; size <= 40; ++size) {
    for (size_t first = 0; first < size; ++first) {
      std::string text(size, 'x');
      text[first] = '\n';
      text.back() = '\n';
      EXPECT_EQ(find_lf(text.data(), 0, size), first) << size;
    }
  }
}

// A byte-at-a-time decoder: lengths and ranges from the code point itself.
bool reference_valid_utf8(std::string_view text) {
  // Each round consumes one whole character, so i always stands on a lead byte or at the end.
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t length;
    uint32_t point;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      // The lead byte gives the length and its own low bits of the code point. A continuation byte
      // in this place, or F8 and above, fits none of the patterns and is refused.
      length = 2, point = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, point = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, point = b & 0x07u;
    } else {
      return false;
    }
    // Comes before the continuation bytes are read, as the text may end right before an unreadable
    // page.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 41 = 233, or
      // E9.
      point = point << 6 | (c & 0x3Fu);
    }
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length and refuses characters written longer than needed: C0 BA
    // gives 3A, below 80. ED A0 80 gives D800, a surrogate, and F4 90 80 80 gives 110000, just
    // past the last code point.
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

TEST(IsValidUtf8, MatchesAPlainDecoderUpToAnUnreadablePage) {
  for_each_guarded_text([](std::string_view text) {
    const bool got = is_valid_utf8(text);
    if (got != reference_valid_utf8(text)) ADD_FAILURE() << "\"" << shown(text) << "\": got " << got;
    return got == reference_valid_utf8(text);
  });
  // Every pair of bytes where the word-wise ASCII skip hands over to the decoder, and at the end.
  GuardedBytes page;
  // The texts above differ from an ASCII background in one byte, so they never contain a valid
  // multi-byte character. These pairs do, for example C3 A9. Offset 7 puts the two bytes on either
  // side of the first eight-byte boundary, and size - 2 puts them at the end of the text.
  for (const size_t size : {size_t{2}, size_t{9}, size_t{10}, size_t{17}}) {
    for (const size_t at : {size_t{0}, size - 2, size_t{7}}) {
      // Offset 7 does not fit into the text of size 2.
      if (at + 2 > size) continue;
      for (unsigned v = 0; v < 256; ++v) {
        for (unsigned w = 0; w < 256; ++w) {
          std::string text(size, 'a');
          text[at] = static_cast<char>(v);
          text[at + 1] = static_cast<char>(w);
          const std::string_view placed = page.place(text);
          ASSERT_EQ(is_valid_utf8(placed), reference_valid_utf8(placed)) << shown(text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace postern::http
