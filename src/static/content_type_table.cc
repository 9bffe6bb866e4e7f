#include "static/content_type_table.h"

#include <algorithm>

#include "http/text.h"
#include "static/content_disposition.h"

namespace postern::static_content {

namespace {

constexpr ContentTypeTable::Row table[] = {
#include "static/content_type_table.inc"
};

// A value worked out from each row's preferred type, in the rows' order. Each list is its own
// constant evaluation, which keeps each well within the compilers' step limits.
template <typename Rule>
constexpr std::array<std::string_view, std::size(table)> per_row(Rule rule) {
  std::array<std::string_view, std::size(table)> values{};
  for (size_t i = 0; i < values.size(); ++i) values[i] = rule(table[i].preferred_lower);
  return values;
}
constexpr auto content_type_values = per_row([](std::string_view type) { return content_type_value(type); });
constexpr auto dispositions = per_row([](std::string_view type) { return disposition_for(type); });

constexpr bool keys_ascending() {
  for (size_t i = 1; i < std::size(table); ++i) {
    if (!(table[i - 1].key < table[i].key)) return false;
  }
  return true;
}
static_assert(std::size(table) == 1408);
static_assert(keys_ascending(), "the generator writes the keys in strictly ascending byte order");

constexpr size_t longest_key = [] {
  size_t n = 0;
  for (const auto& row : table) n = std::max(n, row.key.size());
  return n;
}();

// The first eight bytes of an ASCII text with its letters lowered, as the bytes of a word and
// zero beyond the text. Most extensions fit, so a lookup reads and compares them as one word.
constexpr uint64_t lowered_prefix(std::string_view text) {
  uint64_t word = 0;
  for (size_t i = 0; i < text.size() && i < 8; ++i) word |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  return http::lower_ascii_letters(word);
}

// Open addressing with linear probing, built by the compiler: a slot holds a row index plus
// one, 0 marks an empty slot. At under 35 % load a lookup compares one key on average.
constexpr size_t slot_bits = 12;
constexpr size_t slot_count = size_t{1} << slot_bits;
static_assert(std::size(table) < slot_count / 2);
using Slots = std::array<uint16_t, slot_count>;

// Multiplicative hashing of the lowered prefix and the length.
constexpr size_t first_slot(uint64_t prefix, size_t size) {
  return static_cast<size_t>(((prefix + size) * 0x9E3779B97F4A7C15u) >> (64 - slot_bits));
}

constexpr Slots build_slots() {
  Slots slots{};
  for (size_t i = 0; i < std::size(table); ++i) {
    size_t s = first_slot(lowered_prefix(table[i].key), table[i].key.size());
    while (slots[s] != 0) s = (s + 1) & (slot_count - 1);
    slots[s] = static_cast<uint16_t>(i + 1);
  }
  return slots;
}
constexpr Slots slots = build_slots();

constexpr auto key_prefixes = [] {
  std::array<uint64_t, std::size(table)> prefixes{};
  for (size_t i = 0; i < prefixes.size(); ++i) prefixes[i] = lowered_prefix(table[i].key);
  return prefixes;
}();

// Lookup of an ASCII extension.
const ContentTypeTable::Row* find_ascii(std::string_view extension) {
  const uint64_t prefix = lowered_prefix(extension);
  const size_t size = extension.size();
  for (size_t s = first_slot(prefix, size); slots[s] != 0; s = (s + 1) & (slot_count - 1)) {
    const size_t i = slots[s] - 1;
    // Up to eight bytes the prefixes and the lengths decide; a longer key is compared whole.
    if (key_prefixes[i] == prefix && table[i].key.size() == size &&
        (size <= 8 || http::equals_ascii_case_blind(extension, table[i].key))) {
      return &table[i];
    }
  }
  return nullptr;
}

// Folds a non-ASCII extension the way Unicode simple case folding would for the keys'
// alphabet: the two non-ASCII letters that fold to one (KELVIN SIGN, LONG S). Returns the
// folded length, or 0 when the text cannot equal any key.
size_t fold_non_ascii(std::string_view text, char (&out)[longest_key]) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (n == longest_key) return 0;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out[n++] = static_cast<char>(c);
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out[n++] = 'k';
      i += 2;
    } else if (text.substr(i, 2) == "\xC5\xBF") {
      out[n++] = 's';
      i += 1;
    } else {
      return 0;
    }
  }
  return n;
}

}  // namespace

const ContentTypeTable::Row* ContentTypeTable::find(std::string_view extension) {
  if (!http::has_non_ascii(extension)) return find_ascii(extension);
  char buffer[longest_key];
  const size_t n = fold_non_ascii(extension, buffer);
  if (n == 0) return nullptr;
  return find_ascii(std::string_view(buffer, n));
}

std::optional<ContentTypeTable::MediaType> ContentTypeTable::media_type(std::string_view extension) {
  const Row* row = find(extension);
  if (!row) return std::nullopt;
  const auto i = static_cast<size_t>(row - table);
  return MediaType{content_type_values[i], dispositions[i]};
}

}  // namespace postern::static_content
