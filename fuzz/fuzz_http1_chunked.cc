// Property: decoding a chunked body from bytes that arrive in arbitrary pieces yields the
// same data, the same end state and the same number of consumed bytes as decoding them all
// at once; the body discarder agrees with the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http1/body_framing.h"

namespace {

using postern::http1::BodyDiscarder;
using postern::http1::ChunkedDecoder;
using postern::http1::Framing;

// Holds everything that must not depend on how the input was cut. The defaulted comparison covers
// all three members, so a difference in any one of them fails the check.
struct Outcome {
  int status;
  std::string data;
  size_t consumed;
  bool operator==(const Outcome&) const = default;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Bytes the decoder leaves unconsumed stay in pending and are offered again with the next piece.
// The first status other than data or need_more ends the run, so later pieces are not fed and
// consumed may be less than the input.
Outcome decode(const std::vector<std::string_view>& pieces) {
  ChunkedDecoder decoder;
  Outcome out{static_cast<int>(ChunkedDecoder::Status::need_more), {}, 0};
  std::string pending;
  for (auto piece : pieces) {
    pending.append(piece);
    for (;;) {
      const auto step = decoder.next(pending);
      check(step.consumed <= pending.size());
      out.consumed += step.consumed;
      if (step.status == ChunkedDecoder::Status::data) {
        check(!step.data.empty() && step.data.size() <= step.consumed);
        // The data must be a view into pending that ends where the consumed bytes end. If a step
        // consumes 6 bytes and yields 3, the data has to be bytes 3 to 5.
        check(step.data.data() + step.data.size() == pending.data() + step.consumed);
        // Copied before the erase, because step.data points into pending.
        out.data.append(step.data);
        pending.erase(0, step.consumed);
        continue;
      }
      pending.erase(0, step.consumed);
      if (step.status == ChunkedDecoder::Status::need_more) break;
      out.status = static_cast<int>(step.status);
      return out;
    }
  }
  return out;
}

// Feeds once per piece where decode loops, so a single feed has to take all it can for the totals
// to agree.
size_t discard(const std::vector<std::string_view>& pieces, int& status) {
  BodyDiscarder discarder;
  discarder.start(Framing::chunked, 0);
  size_t consumed = 0;
  std::string pending;
  status = static_cast<int>(BodyDiscarder::Status::need_more);
  for (auto piece : pieces) {
    pending.append(piece);
    const auto step = discarder.feed(pending);
    consumed += step.consumed;
    pending.erase(0, step.consumed);
    status = static_cast<int>(step.status);
    if (step.status != BodyDiscarder::Status::need_more) break;
  }
  return consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto whole = decode({input});
  check(whole.data.size() <= whole.consumed && whole.consumed <= input.size());

  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < input.size();) {
    seed = seed * 1103515245u + 12345u;
    // Lengths run from 1 to 13, so the loop always advances; substr shortens the last piece when
    // fewer bytes are left.
    const size_t len = 1 + (seed >> 16) % 13;
    pieces.push_back(input.substr(at, len));
    at += len;
  }
  check(decode(pieces) == whole);

  int discard_status = 0;
  check(discard(pieces, discard_status) == whole.consumed);
  // The two Status types are separate, so only "ended or not" is compared, not how it ended.
  const bool decoder_ended = whole.status != static_cast<int>(ChunkedDecoder::Status::need_more);
  check(decoder_ended == (discard_status != static_cast<int>(BodyDiscarder::Status::need_more)));

  pieces.clear();
  for (size_t i = 0; i < input.size(); ++i) pieces.push_back(input.substr(i, 1));
  check(decode(pieces) == whole);
  return 0;
}
