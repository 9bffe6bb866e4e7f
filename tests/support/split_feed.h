#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace postern::testing {

/// One way of cutting an input into consecutive pieces, named for failure messages.
struct Split {
  std::string name;
  std::vector<std::string_view> pieces;
};

/// Calls fn(const Split&) with the input whole, cut in two at every point, and byte by
/// byte. An input with more than `max_cut_points` inner points is cut at every point
/// within 64 bytes of either end and at evenly spaced points in between, so large cases
/// stay fast while every boundary near the interesting ends is still ground through.
template <typename Fn>
void for_each_split(std::string_view input, Fn&& fn, size_t max_cut_points = 2048) {
  fn(Split{"whole", {input}});
  const size_t n = input.size();
  if (n < 2) return;

  auto cut_at = [&](size_t at) { fn(Split{"cut at " + std::to_string(at), {input.substr(0, at), input.substr(at)}}); };
  if (n - 1 <= max_cut_points) {
    for (size_t at = 1; at < n; ++at) cut_at(at);
  } else {
    constexpr size_t edge = 64;
    for (size_t at = 1; at <= edge; ++at) cut_at(at);
    const size_t stride = (n - 2 * edge) / (max_cut_points - 2 * edge) + 1;
    for (size_t at = edge + 1; at < n - edge; at += stride) cut_at(at);
    for (size_t at = n - edge; at < n; ++at) cut_at(at);
  }

  Split bytes{"byte by byte", {}};
  bytes.pieces.reserve(n);
  for (size_t i = 0; i < n; ++i) bytes.pieces.push_back(input.substr(i, 1));
  fn(bytes);
}

}  // namespace postern::testing
