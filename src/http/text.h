#pragma once
// ASCII text helpers shared by the parsers of request heads, paths and header values, and
// every scanner that reads a word (eight bytes) or a vector (sixteen) at a time.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace postern::http {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

/// Compares without regard to ASCII case; `lower_word` must already be lower case.
constexpr bool equals_ascii_case_blind(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

/// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// One or more ASCII digits whose value fits in 64 bits; no sign, no blanks.
constexpr std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

/// A byte a field value may hold: horizontal tab, space, visible ASCII and every byte from 0x80.
constexpr bool is_field_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

/// Printable ASCII and horizontal tab only: what a field value may hold to be read as text.
constexpr bool is_visible_text(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

/// The text without leading and trailing spaces and tabs.
constexpr std::string_view trim_blanks(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Eight bytes at a time: a byte per lane of a 64-bit word. A mark is the high bit of a lane.
// "Every mark exact": each lane is judged alone. "The lowest mark exact": a borrow can run
// upwards from a true mark and set false ones above it, so only the lowest mark is certain;
// with no true mark there is no borrow, so such a word is zero exactly when nothing matched.

inline constexpr uint64_t byte_ones = 0x0101010101010101;
inline constexpr uint64_t byte_highs = 0x80 * byte_ones;

/// The eight bytes at `at`, the first in the lowest lane.
inline uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline void store_word(char* at, uint64_t word) { std::memcpy(at, &word, sizeof word); }

/// Copies the bytes to `at` and returns the end of the copy, where the next bytes go.
inline char* put_bytes(char* at, std::string_view bytes) {
  std::memcpy(at, bytes.data(), bytes.size());
  return at + bytes.size();
}

/// The mark of each zero byte (the lowest mark exact).
constexpr uint64_t zero_bytes(uint64_t word) { return (word - byte_ones) & ~word & byte_highs; }

/// The mark of each byte equal to `c` (the lowest mark exact).
constexpr uint64_t bytes_equal(uint64_t word, char c) {
  return zero_bytes(word ^ (static_cast<unsigned char>(c) * byte_ones));
}

/// The mark of each control byte, below 0x20 or 0x7F (the lowest mark exact).
constexpr uint64_t control_bytes(uint64_t word) {
  return ((word - 0x20 * byte_ones) & ~word & byte_highs) | bytes_equal(word, 0x7F);
}

/// The mark of each byte from 0x80 up (every mark exact).
constexpr uint64_t non_ascii_bytes(uint64_t word) { return word & byte_highs; }

// Below, each lane is first reduced to its low seven bits, so no sum carries into the next lane.

/// The mark of each ASCII capital letter (every mark exact).
constexpr uint64_t upper_letters(uint64_t word) {
  const uint64_t low7 = word & ~byte_highs;
  const uint64_t from_a = low7 + (0x80 - 'A') * byte_ones;
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * byte_ones;
  return from_a & ~past_z & ~word & byte_highs;
}

/// The word with its ASCII capital letters lowered; every other byte stays as it is.
constexpr uint64_t lower_ascii_letters(uint64_t word) {
  // A capital has bit 5 clear; setting it lowers the letter.
  return word | (upper_letters(word) >> 2);
}

/// The mark of each ASCII letter of either case and of each '-' (every mark exact): the bytes
/// of the usual field name.
constexpr uint64_t name_letters(uint64_t word) {
  const uint64_t low7 = word & ~byte_highs;
  const uint64_t folded = low7 | (0x20 * byte_ones);
  const uint64_t letter = (folded + (0x80 - 'a') * byte_ones) & ~(folded + (0x80 - 'z' - 1) * byte_ones);
  const uint64_t hyphen = ~((low7 ^ ('-' * byte_ones)) + 0x7F * byte_ones);
  return (letter | hyphen) & ~word & byte_highs;
}

/// How many lanes, from the lowest, are marked before the first unmarked one (0 to 8).
constexpr size_t marked_lanes(uint64_t marks) { return static_cast<size_t>(std::countr_zero(~marks & byte_highs)) / 8; }

/// The lane of the lowest mark (8 when there is none).
constexpr size_t first_marked_lane(uint64_t marks) { return static_cast<size_t>(std::countr_zero(marks)) / 8; }

/// Does nothing with a word: the default of skip_words.
struct IgnoreWord {
  constexpr void operator()(size_t, uint64_t) const {}
};

/// Reads base[from, end) eight bytes at a time until a word holds a byte that `marks` marks
/// (its lowest mark exact) or fewer than eight bytes are left, and returns the offset of that
/// byte, or of the first byte left. `seen(at, word)` gets every word read, the marked one too.
template <typename Marks, typename Seen = IgnoreWord>
inline size_t skip_words(const char* base, size_t from, size_t end, Marks&& marks, Seen&& seen = {}) {
  for (; end - from >= 8; from += 8) {
    const uint64_t word = load_word(base + from);
    seen(from, word);
    if (const uint64_t found = marks(word)) return from + first_marked_lane(found);
  }
  return from;
}

/// skip_words for bytes that hold a marked byte before their readable end (a line's CR, say):
/// no bound to check, so it costs no more than the bare loop.
template <typename Marks>
inline size_t skip_words_to_mark(const char* base, size_t from, Marks&& marks) {
  for (;; from += 8) {
    if (const uint64_t found = marks(load_word(base + from))) return from + first_marked_lane(found);
  }
}

/// True when every byte of the text may stand in a field value.
inline bool is_field_value(std::string_view text) {
  // Control bytes are rare in a value: words without one are skipped whole, and a word with
  // one (a tab, which may stand in a value, among them) is left to the byte loop.
  for (size_t i = skip_words(text.data(), 0, text.size(), control_bytes); i < text.size(); ++i) {
    if (!is_field_value_byte(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

/// Calls `found(at)` with the offsets of the eight-byte words that cover `size` bytes (at least
/// eight), front to back; the last word ends at the end, overlapping the one before it when
/// the size is not a multiple of eight. Stops at the first call that returns true and says
/// whether one did.
template <typename Found>
inline bool find_word(size_t size, Found&& found) {
  size_t at = 0;
  for (; at + 8 < size; at += 8) {
    if (found(at)) return true;
  }
  return found(size - 8);
}

/// True when a byte of `text` is marked by `marks` (whose lowest mark is exact) in a word, or
/// satisfies `byte` on its own in a text shorter than a word.
template <typename Marks, typename Byte>
inline bool any_byte(std::string_view text, Marks&& marks, Byte&& byte) {
  const char* const data = text.data();
  if (text.size() < 8) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (byte(static_cast<unsigned char>(data[i]))) return true;
    }
    return false;
  }
  return find_word(text.size(), [&](size_t at) { return marks(load_word(data + at)) != 0; });
}

/// True when the text holds a byte from 0x80 up.
inline bool has_non_ascii(std::string_view text) {
  return any_byte(text, non_ascii_bytes, [](unsigned char c) { return c >= 0x80; });
}

/// Copies `from` to `to` with its ASCII capital letters lowered.
inline void copy_lowered(char* to, std::string_view from) {
  const size_t n = from.size();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) to[i] = ascii_lower(from[i]);
    return;
  }
  find_word(n, [&](size_t at) {
    store_word(to + at, lower_ascii_letters(load_word(from.data() + at)));
    return false;
  });
}

/// Lowers the leading run of letters and hyphens among the eight bytes at `at` and returns its
/// length; the bytes behind the run are left as they are. All eight bytes must be readable.
inline size_t lower_name_word(char* at) {
  const uint64_t word = load_word(at);
  const size_t length = marked_lanes(name_letters(word));
  const uint64_t run = length == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
  // Within the run only capitals lack bit 5 ('-' has it): setting it in every byte lowers them.
  store_word(at, word | (0x20 * byte_ones & run));
  return length;
}

/// The offset of the first LF in base[from, end), or end. Inline: lines are short, and a
/// library call per line costs more than its search.
inline size_t find_lf(const char* base, size_t from, size_t end) {
#if defined(__SSE2__)
  // Sixteen bytes a step.
  const __m128i lf = _mm_set1_epi8('\n');
  if (end - from >= 16) {
    for (;;) {
      // The last step ends at `end`, overlapping bytes already searched.
      const size_t at = from + 16 <= end ? from : end - 16;
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
      if (const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)))) {
        return at + static_cast<size_t>(std::countr_zero(hits));
      }
      if (at + 16 == end) return end;
      from = at + 16;
    }
  }
  while (from < end && base[from] != '\n') ++from;
  return from;
#else
  if (from == end) return end;
  const void* hit = std::memchr(base + from, '\n', end - from);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : end;
#endif
}

}  // namespace postern::http
