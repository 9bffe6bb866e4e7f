#include "static/content_type_table.h"

#include <algorithm>

#include "http/text.h"
#include "static/content_disposition.h"

namespace postern::static_content {

namespace {

constexpr ContentTypeTable::Row listed[] = {
#include "static/content_type_table.inc"
};

// The rows with what a response sends for each, worked out by the compiler.
constexpr auto table = [] {
  std::array<ContentTypeTable::Row, std::size(listed)> rows{};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i] = listed[i];
    rows[i].content_type_value = content_type_value(listed[i].preferred_lower);
    rows[i].disposition = disposition_for(listed[i].preferred_lower);
  }
  return rows;
}();

constexpr bool keys_ascending() {
  for (size_t i = 1; i < std::size(table); ++i) {
    if (!(table[i - 1].key < table[i].key)) return false;
  }
  return true;
}
static_assert(std::size(table) == 1408);
static_assert(keys_ascending(), "rows() promises the keys in strictly ascending byte order");

constexpr size_t longest_key = [] {
  size_t n = 0;
  for (const auto& row : table) n = std::max(n, row.key.size());
  return n;
}();


// FNV-1a over the lower-cased bytes: the lookup folds while it hashes, in one pass.
constexpr uint32_t folded_hash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<unsigned char>(http::ascii_lower(c));
    h *= 16777619u;
  }
  return h;
}

// Open addressing with linear probing, built by the compiler: a slot holds a row index plus
// one, 0 marks an empty slot. At under 35 % load a lookup compares one key on average.
constexpr size_t slot_count = 4096;
static_assert(std::size(table) < slot_count / 2);
using Slots = std::array<uint16_t, slot_count>;

constexpr Slots build_slots() {
  Slots slots{};
  for (size_t i = 0; i < std::size(table); ++i) {
    size_t s = folded_hash(table[i].key) & (slot_count - 1);
    while (slots[s] != 0) s = (s + 1) & (slot_count - 1);
    slots[s] = static_cast<uint16_t>(i + 1);
  }
  return slots;
}
constexpr Slots slots = build_slots();

// True when text equals a (lower-case) key once its ASCII letters are lowered.
constexpr bool equals_folded(std::string_view text, std::string_view key) {
  if (text.size() != key.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (http::ascii_lower(text[i]) != key[i]) return false;
  }
  return true;
}

// Lookup of an ASCII extension.
const ContentTypeTable::Row* find_ascii(std::string_view extension) {
  for (size_t s = folded_hash(extension) & (slot_count - 1); slots[s] != 0; s = (s + 1) & (slot_count - 1)) {
    const ContentTypeTable::Row& row = table[slots[s] - 1];
    if (equals_folded(extension, row.key)) return &row;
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

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

const ContentTypeTable::Row* ContentTypeTable::find(std::string_view extension) {
  if (is_ascii(extension)) return find_ascii(extension);
  char buffer[longest_key];
  const size_t n = fold_non_ascii(extension, buffer);
  if (n == 0) return nullptr;
  return find_ascii(std::string_view(buffer, n));
}

std::optional<std::span<const std::string_view>> ContentTypeTable::lookup(std::string_view extension) {
  const Row* row = find(extension);
  if (!row) return std::nullopt;
  return std::span<const std::string_view>(row->types.data(), row->count);
}

std::optional<std::string_view> ContentTypeTable::preferred_type(std::string_view extension) {
  const Row* row = find(extension);
  if (!row) return std::nullopt;
  return row->preferred_lower;
}

std::span<const ContentTypeTable::Row> ContentTypeTable::rows() { return table; }

}  // namespace postern::static_content
