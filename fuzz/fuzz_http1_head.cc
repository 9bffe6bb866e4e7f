// Property: parsing request heads from bytes that arrive in arbitrary pieces gives exactly
// what parsing them all at once gives, head after head (pipelining), and every complete
// head keeps the parser's invariants.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http1/request_head_parser.h"

namespace {

using postern::http::Request;
using postern::http1::HeadInfo;
using postern::http1::max_header_fields;
using postern::http1::max_target_length;
using postern::http1::ParseStatus;
using postern::http1::RequestHeadParser;

// Owns copies of the text, because run reuses one Request whose views would not keep an earlier
// head's contents.
struct Outcome {
  ParseStatus status;
  size_t consumed;
  std::string method, target, path, query;
  int version;
  std::vector<std::string> fields;  // name '\0' value
  HeadInfo info;

  // HeadInfo is compared member by member; a member added there goes unchecked until it is listed
  // here too.
  bool operator==(const Outcome& o) const {
    return status == o.status && consumed == o.consumed && method == o.method && target == o.target && path == o.path &&
           query == o.query && version == o.version && fields == o.fields && info.mode == o.info.mode &&
           info.expect_continue == o.info.expect_continue && info.omit_body == o.info.omit_body &&
           info.websocket_upgrade == o.info.websocket_upgrade && info.close_after_answer == o.info.close_after_answer &&
           info.framing == o.info.framing && info.content_length == o.info.content_length;
  }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// An empty view passes wherever it points; any other must lie wholly within the string.
bool inside(std::string_view v, const std::string& s) {
  return v.empty() || (v.data() >= s.data() && v.data() + v.size() <= s.data() + s.size());
}

// Only a complete head has its request examined and copied. For any other status the text, fields
// and info stay empty, so what a failed parse left in req cannot make two runs differ.
Outcome record(ParseStatus status, size_t consumed, const Request& req, const HeadInfo& info) {
  Outcome o{status, consumed, {}, {}, {}, {}, 0, {}, {}};
  if (status != ParseStatus::complete) return o;
  // A complete head that consumed nothing would keep the loop in run at the same offset forever.
  check(consumed > 0);
  check(!req.method.empty() && !req.target.empty());
  check(req.target.size() <= max_target_length);
  check(req.fields.size() <= max_header_fields);
  check(inside(req.method, req.storage) && inside(req.target, req.storage) && inside(req.query, req.storage));
  // The path alone may point outside storage, and then only when it reads "/".
  check(req.path == "/" || inside(req.path, req.storage));
  o.method = req.method;
  o.target = req.target;
  o.path = req.path;
  o.query = req.query;
  o.version = static_cast<int>(req.version);
  o.info = info;
  for (const auto& f : req.fields) {
    check(inside(f.name, req.storage) && inside(f.value, req.storage) && !f.name.empty());
    for (char c : f.name) check(!(c >= 'A' && c <= 'Z'));
    // The NUL marks where the name ends, so name "ab" with value "c" does not compare equal to
    // name "a" with value "bc".
    o.fields.push_back(std::string(f.name) + '\0' + std::string(f.value));
  }
  return o;
}

// Feeds the pieces into one buffer, parsing every head it holds after each piece.
std::vector<Outcome> run(const std::vector<std::string_view>& pieces) {
  RequestHeadParser parser;
  Request req;
  HeadInfo info;
  std::string buffer;
  size_t offset = 0;
  std::vector<Outcome> outcomes;
  for (auto piece : pieces) {
    buffer.append(piece);
    for (;;) {
      // The buffer is never trimmed; offset marks the start of the current head. After an
      // incomplete result the next call therefore sees that head again from its first byte, with
      // the new piece added. The view is made afresh each time because append may move the buffer.
      const auto r = parser.parse(std::string_view(buffer).substr(offset), req, info);
      if (r.status == ParseStatus::incomplete) break;
      outcomes.push_back(record(r.status, r.consumed, req, info));
      // An error is recorded as the last outcome and ends the run. A head still incomplete at the
      // end of the input leaves no outcome at all.
      if (r.status != ParseStatus::complete) return outcomes;
      offset += r.consumed;
    }
  }
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece sizes; the rest is what the client sends.
  uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto whole = run({input});

  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < input.size();) {
    seed = seed * 1103515245u + 12345u;
    // Gives 1 to 17 bytes: a remainder of 0 yields 1 and a remainder of 16 yields 17.
    const size_t len = 1 + (seed >> 16) % 17;
    pieces.push_back(input.substr(at, len));
    at += len;
  }
  // Comparing the vectors also compares how many heads were found, not just their contents.
  check(run(pieces) == whole);

  // One byte per piece puts a cut at every possible position, whatever the seed chose above.
  pieces.clear();
  for (size_t i = 0; i < input.size(); ++i) pieces.push_back(input.substr(i, 1));
  check(run(pieces) == whole);
  return 0;
}
