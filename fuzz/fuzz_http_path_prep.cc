// Properties of the route table's path preparation:
// - when it replaced an escape, the result is valid UTF-8; otherwise it is the input itself;
// - the escapes of "%", "/" and "+" in the input all survive, in order;
// - when every "%" of the input begins an escape, preparing the result again changes
//   nothing: every "%" of the result then begins a kept escape (decoded bytes are never
//   "%", and the UTF-8 repair touches only non-ASCII bytes), so a second pass replaces none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_path.h"
#include "http/utf8.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool escape_at(std::string_view text, size_t i) {
  return text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
}

bool kept_escape(std::string_view e) {
  const char hi = e[1];
  const char lo = static_cast<char>(e[2] | 0x20);
  return hi == '2' && (lo == '5' || lo == 'f' || lo == 'b');
}

// The kept escapes found by a left-to-right scan that steps over every escape it sees.
std::vector<std::string_view> kept_escapes(std::string_view text) {
  std::vector<std::string_view> found;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!escape_at(text, i)) continue;
    if (kept_escape(text.substr(i, 3))) found.push_back(text.substr(i, 3));
    i += 2;
  }
  return found;
}

bool is_subsequence(const std::vector<std::string_view>& needle, const std::vector<std::string_view>& hay) {
  size_t k = 0;
  for (const auto& h : hay) {
    if (k < needle.size() && h == needle[k]) ++k;
  }
  return k == needle.size();
}

bool every_percent_begins_escape(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !escape_at(text, i)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string storage;
  const std::string_view prepared = postern::http::prepare_path(input, storage);

  // A replacement always leaves at least one byte, so an empty storage means none was made.
  if (!storage.empty()) {
    if (prepared.data() != storage.data() || prepared.size() != storage.size()) std::abort();
    if (!postern::http::is_valid_utf8(prepared)) std::abort();
  } else if (prepared.data() != input.data() || prepared.size() != input.size()) {
    std::abort();
  }

  const auto before = kept_escapes(input);
  const auto after = kept_escapes(prepared);
  if (!is_subsequence(before, after)) std::abort();

  if (every_percent_begins_escape(input)) {
    if (after != before) std::abort();
    std::string again_storage;
    const std::string_view again = postern::http::prepare_path(prepared, again_storage);
    if (!again_storage.empty() || again != prepared) std::abort();
  }
  return 0;
}
