// Property: segment_path agrees with a plain reference walk, and what it keeps is a clean
// relative path: no ".", ".." or empty segment, no segment with a "/", nothing that climbs
// out of the base once joined.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/percent_decode.h"
#include "static/static_tree.h"

using postern::static_content::segment_path;

namespace {
// Straightforward version of the walk: split, then push and pop whole segments.
std::optional<std::string> reference_walk(std::string_view remainder) {
  const std::string decoded = postern::http::percent_decode(remainder);
  if (!postern::http::is_valid_utf8(decoded)) return std::nullopt;
  std::vector<std::string> received, segments;
  for (size_t begin = 0;;) {
    const size_t end = decoded.find('/', begin);
    received.push_back(decoded.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  size_t slashes = 0;
  for (char c : remainder) slashes += c == '/';
  if (received.size() != slashes + 1) return std::nullopt;
  for (const auto& s : received) {
    if (s == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (s.empty()) {
    } else if (s[0] == '.' || s[0] == '*' || s.back() == ':' || s.back() == '<' || s.back() == '>') {
      return std::nullopt;
    } else {
      segments.push_back(s);
    }
  }
  std::string joined;
  for (const auto& s : segments) {
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  return joined;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view remainder(reinterpret_cast<const char*>(data), size);
  const auto result = segment_path(remainder);
  const auto expected = reference_walk(remainder);
  if (result.has_value() != expected.has_value()) std::abort();
  if (!result) return 0;
  if (*result != *expected) std::abort();

  const std::string& relative = *result;
  for (size_t begin = 0; !relative.empty();) {
    const size_t end = relative.find('/', begin);
    const std::string_view segment =
        std::string_view(relative).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (segment.empty() || segment == "." || segment == ".." || segment.front() == '.') std::abort();
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  // Joined under a base and normalised lexically, the target keeps the base as its prefix.
  const std::string base = "/srv/base";
  std::vector<std::string_view> stack;
  const std::string target = base + "/" + relative;
  for (size_t begin = 1;;) {
    const size_t end = target.find('/', begin);
    const std::string_view s =
        std::string_view(target).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (s == "..") {
      if (stack.empty()) std::abort();
      stack.pop_back();
    } else if (!s.empty() && s != ".") {
      stack.push_back(s);
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  if (stack.size() < 2 || stack[0] != "srv" || stack[1] != "base") std::abort();
  return 0;
}
