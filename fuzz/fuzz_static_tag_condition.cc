// Property: parsed tags hold only entity-tag bytes, and writing a condition back out and
// parsing it again gives the same condition.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "static/validators.h"

using namespace postern::static_content;

namespace {
bool is_etagc(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

std::string serialise(const TagCondition& condition) {
  if (condition.any) return "*";
  std::string out;
  for (const auto& tag : condition.tags) {
    if (!out.empty()) out += ", ";
    if (tag.weak) out += "W/";
    out += '"';
    out += tag.text;
    out += '"';
  }
  return out;
}

bool same(const TagCondition& a, const TagCondition& b) {
  if (a.any != b.any || a.tags.size() != b.tags.size()) return false;
  for (size_t i = 0; i < a.tags.size(); ++i) {
    if (a.tags[i].weak != b.tags[i].weak || a.tags[i].text != b.tags[i].text) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines are separated by 0x0A in the input, each line one If-None-Match field.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  postern::http::Request request;
  for (size_t begin = 0;;) {
    const size_t end = input.find('\n', begin);
    request.fields.push_back(
        {"if-none-match", input.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin)});
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  const auto condition = parse_tag_condition(request, "if-none-match");
  if (!condition) return 0;
  if (condition->any && !condition->tags.empty()) std::abort();
  for (const auto& tag : condition->tags) {
    for (char c : tag.text) {
      if (!is_etagc(static_cast<unsigned char>(c))) std::abort();
    }
  }
  // Bytes from 0x80 up are valid in a tag but not in a usable header line.
  const std::string text = serialise(*condition);
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return 0;
  }
  postern::http::Request again_request;
  again_request.fields.push_back({"if-none-match", text});
  const auto again = parse_tag_condition(again_request, "if-none-match");
  if (!again || !same(*condition, *again)) std::abort();
  return 0;
}
