// Property: append_segments agrees with a plain reference walk, and what it keeps is a clean
// relative path: no ".", ".." or empty segment, no segment with a "/", nothing that climbs
// out of the base once joined.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_path.h"
#include "http/utf8.h"

namespace {
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto digits = reinterpret_cast<const unsigned char*>(text.data()) + i + 1;
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(digits[0]) && std::isxdigit(digits[1])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Straightforward version of the walk: split, then push and pop whole segments.
std::optional<std::string> reference_walk(std::string_view remainder) {
  const std::string decoded = percent_decode(remainder);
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
  // A prefix stands in for the base directory; what follows it is the relative path.
  std::string out = "/srv/base/";
  const bool refused = postern::http::append_segments(remainder, out).has_value();
  if (!refused && !out.starts_with("/srv/base/")) std::abort();
  const std::optional<std::string> result =
      refused ? std::nullopt : std::optional<std::string>(out.substr(std::string_view("/srv/base/").size()));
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
