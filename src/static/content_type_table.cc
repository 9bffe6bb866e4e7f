#include "static/content_type_table.h"

#include <algorithm>

namespace postern::static_content {

namespace {

constexpr ContentTypeTable::Row table[] = {
#include "static/content_type_table.inc"
};

constexpr bool keys_ascending() {
  for (size_t i = 1; i < std::size(table); ++i) {
    if (!(table[i - 1].key < table[i].key)) return false;
  }
  return true;
}
static_assert(std::size(table) == 1408);
static_assert(keys_ascending(), "binary search needs the keys in strictly ascending byte order");

constexpr size_t longest_key = [] {
  size_t n = 0;
  for (const auto& row : table) n = std::max(n, row.key.size());
  return n;
}();

// Folds an extension into out the way Unicode simple case folding would for the keys' alphabet:
// ASCII letters, plus the two non-ASCII letters that fold to one (KELVIN SIGN, LONG S).
// Returns the folded length, or 0 when the text cannot equal any key.
size_t fold(std::string_view text, char (&out)[longest_key]) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (n == longest_key) return 0;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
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
  char buffer[longest_key];
  const size_t n = fold(extension, buffer);
  if (n == 0) return nullptr;
  const std::string_view key(buffer, n);
  const auto* it = std::lower_bound(std::begin(table), std::end(table), key,
                                    [](const Row& row, std::string_view k) { return row.key < k; });
  if (it == std::end(table) || it->key != key) return nullptr;
  return it;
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
