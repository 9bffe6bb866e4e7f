/*
 * Checks that a chunked body decoder and a body discarder reach the same result however their
 * input is cut into reads. Each table row goes through for_each_split to a small driver, which
 * holds unconsumed bytes in a string, offers them again together with the next piece and adds up
 * the consumed counts. The totals are then compared with the row, so both the end of a body and
 * the place of a fault are pinned to the byte. A last test restarts one discarder in the middle of
 * a body.
 */
#include "http1/body_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/split_feed.h"

namespace postern::http1 {
namespace {

using testing::for_each_split;
using testing::Split;
using CStatus = ChunkedDecoder::Status;
using DStatus = BodyDiscarder::Status;

// Turns a status into text so that a failed comparison prints a word instead of a raw enum value.
// The "?" is reached only by a value outside the enumerators.
const char* name_of(CStatus s) {
  switch (s) {
    case CStatus::need_more: return "need_more";
    case CStatus::data: return "data";
    case CStatus::done: return "done";
    case CStatus::error: return "error";
  }
  return "?";
}

const char* name_of(DStatus s) {
  switch (s) {
    case DStatus::need_more: return "need_more";
    case DStatus::done: return "done";
    case DStatus::error: return "error";
  }
  return "?";
}

struct Decoded {
  CStatus status = CStatus::need_more;
  std::string data;
  size_t consumed = 0;  // bytes of the input that belong to the body (up to the fault on error)
};

// Feeds the pieces as reads arrive, keeping unconsumed bytes for the next call.
Decoded decode(const Split& split) {
  // One decoder serves all pieces: a size line or chunk cut by a read is resumed from its state,
  // not parsed again.
  ChunkedDecoder decoder;
  Decoded out;
  std::string pending;
  for (auto piece : split.pieces) {
    pending.append(piece);
    // One piece can complete several chunks, so the decoder is asked again until it wants more
    // input or reaches an end.
    for (;;) {
      const auto step = decoder.next(pending);
      out.consumed += step.consumed;
      if (step.status == CStatus::data) {
        // An empty data step that consumed nothing would make this loop spin forever.
        EXPECT_FALSE(step.data.empty());
        // The step's data may point into pending, so it is copied before the erase moves those
        // bytes.
        out.data.append(step.data);
        pending.erase(0, step.consumed);
        continue;
      }
      // A need_more step can consume bytes too, such as a complete size line. They are dropped
      // before the loop is left, or the next call would see them twice.
      pending.erase(0, step.consumed);
      if (step.status == CStatus::need_more) break;
      out.status = step.status;
      if (step.status == CStatus::done) {
        // The end is final: further input must neither be taken nor start a new body.
        const auto again = decoder.next("more");
        EXPECT_EQ(again.status, CStatus::done);
        EXPECT_EQ(again.consumed, 0u);
      }
      return out;
    }
  }
  out.status = CStatus::need_more;
  return out;
}

TEST(ChunkedDecoder, EveryFeedingGivesTheSameBody) {
  struct Case {
    const char* name;
    std::string input;
    CStatus status;
    std::string data;
    // On error this is the offset of the first offending byte. For "3\r\nabcd\r\n" the size line
    // takes 3 bytes and the data 3, so the fault at "d" gives 6. A 17-digit size that overflows
    // gives 16, because its first sixteen digits still fit.
    size_t consumed;
  };
  // The last chunk and the empty line add 5 bytes: "5\r\nhello\r\n" is 10, so that row consumes
  // 15.
  const std::string end = "0\r\n\r\n";
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n" + end, CStatus::done, "hello", 15},
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n" + end, CStatus::done, "abcde", 20},
      {"upper and lower hex", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n" + end, CStatus::done, "0123456789abcdefghijk",
       36},
      {"leading zeros", "005\r\nhello\r\n" + end, CStatus::done, "hello", 17},
      {"blanks after size", "5 \t \r\nhello\r\n" + end, CStatus::done, "hello", 18},
      {"extension", "5;name=\"v a\"\r\nhello\r\n" + end, CStatus::done, "hello", 26},
      {"blanks then extension", "5 ;x\r\nhello\r\n" + end, CStatus::done, "hello", 18},
      {"extension with tab and obs-text", "5;a\tb\x80\xff\r\nhello\r\n" + end, CStatus::done, "hello", 21},
      {"extension on last chunk", "0;x=1\r\n\r\n", CStatus::done, "", 9},
      {"data holding CRLFs", "4\r\n\r\n\r\n\r\n" + end, CStatus::done, "\r\n\r\n", 14},
      {"bytes after the body left alone", "1\r\na\r\n" + end + "GET", CStatus::done, "a", 11},
      {"empty body", end, CStatus::done, "", 5},
      {"largest size waits for data", "ffffffffffffffff\r\n", CStatus::need_more, "", 18},
      {"body cut short", "5\r\nhel", CStatus::need_more, "hel", 6},
      {"last chunk without empty line", "0\r\n", CStatus::need_more, "", 3},
      {"trailer field refused", "1\r\na\r\n0\r\nX: y\r\n\r\n", CStatus::error, "a", 9},
      {"size overflows 64 bits", "10000000000000000\r\n", CStatus::error, "", 16},
      {"size overflows after many digits", "ffffffffffffffff0\r\n", CStatus::error, "", 16},
      {"no size digits", ";x\r\n", CStatus::error, "", 0},
      {"empty size line", "\r\n", CStatus::error, "", 0},
      {"sign before size", "-1\r\n", CStatus::error, "", 0},
      {"0x prefix", "0x5\r\n", CStatus::error, "", 1},
      {"blank inside size", "1 2\r\n", CStatus::error, "", 2},
      {"bare LF after size", "5\nhello\r\n", CStatus::error, "", 1},
      {"CR not followed by LF", "5\rhello\r\n", CStatus::error, "", 2},
      {"DEL in extension", "5;a\x7f\r\nhello\r\n", CStatus::error, "", 3},
      {"control byte in extension", "5;a\x01\r\nhello\r\n", CStatus::error, "", 3},
      {"data longer than its size", "3\r\nabcd\r\n", CStatus::error, "abc", 6},
      {"bare LF after data", "3\r\nabc\n" + end, CStatus::error, "abc", 6},
      {"bare LF after last chunk", "0\r\n\n", CStatus::error, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for_each_split(c.input, [&](const Split& split) {
      SCOPED_TRACE(split.name);
      const auto d = decode(split);
      EXPECT_STREQ(name_of(d.status), name_of(c.status));
      EXPECT_EQ(d.data, c.data);
      EXPECT_EQ(d.consumed, c.consumed);
    });
  }
}

struct Discarded {
  DStatus status = DStatus::need_more;
  size_t consumed = 0;
  bool active_after = true;
};

Discarded discard(const Split& split, Framing framing, uint64_t content_length) {
  BodyDiscarder discarder;
  discarder.start(framing, content_length);
  Discarded out;
  std::string pending;
  for (auto piece : split.pieces) {
    pending.append(piece);
    // A single call per piece, without the inner loop of decode: the totals match only if feed
    // takes all it can of what it is given.
    const auto step = discarder.feed(pending);
    out.consumed += step.consumed;
    pending.erase(0, step.consumed);
    out.status = step.status;
    // Bytes behind the end stay uncounted: "helloGET /" with a length of 5 stops at 5, whatever
    // pieces follow.
    if (step.status != DStatus::need_more) break;
  }
  // Still inside the body: more input would be asked for, not refused as past its end.
  out.active_after = discarder.feed("").status == DStatus::need_more;
  return out;
}

TEST(BodyDiscarder, ConsumesExactlyTheBody) {
  struct Case {
    const char* name;
    Framing framing;
    uint64_t content_length;
    std::string input;
    DStatus status;
    size_t consumed;
    // False after an error as well as after the end; a body that runs until close stays active
    // however much it has taken.
    bool active_after;
  };
  const Case cases[] = {
      {"no body", Framing::none, 0, "GET / HTTP/1.1\r\n", DStatus::done, 0, false},
      {"length fits", Framing::content_length, 5, "hello", DStatus::done, 5, false},
      {"length stops before the next head", Framing::content_length, 5, "helloGET /", DStatus::done, 5, false},
      {"length not reached", Framing::content_length, 9, "hello", DStatus::need_more, 5, true},
      {"huge length", Framing::content_length, UINT64_MAX, "abc", DStatus::need_more, 3, true},
      {"chunked", Framing::chunked, 0, "3\r\nabc\r\n0\r\n\r\nGET", DStatus::done, 13, false},
      {"chunked cut short", Framing::chunked, 0, "3\r\nab", DStatus::need_more, 5, true},
      {"chunked trailer", Framing::chunked, 0, "0\r\nX: y\r\n\r\n", DStatus::error, 3, false},
      {"until close takes everything", Framing::until_close, 0, "3\r\nabc\r\n0\r\n\r\n", DStatus::need_more, 13, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for_each_split(c.input, [&](const Split& split) {
      SCOPED_TRACE(split.name);
      const auto d = discard(split, c.framing, c.content_length);
      EXPECT_STREQ(name_of(d.status), name_of(c.status));
      EXPECT_EQ(d.consumed, c.consumed);
      EXPECT_EQ(d.active_after, c.active_after);
    });
  }
}

// A discarder is reused across requests on one connection: start() forgets the last body.
TEST(BodyDiscarder, StartForgetsThePreviousBody) {
  BodyDiscarder discarder;
  discarder.start(Framing::chunked, 0);
  // Two of five data bytes have arrived, so three are still owed when the discarder is started
  // again.
  ASSERT_EQ(discarder.feed("5\r\nab").status, DStatus::need_more);
  discarder.start(Framing::chunked, 0);
  // Had the old chunk survived, "0\r\n" would pass as its three missing bytes and "\r\n" as its
  // line end. That also consumes 5 bytes, so it is the status that tells the two apart.
  const auto step = discarder.feed("0\r\n\r\n");
  EXPECT_EQ(step.status, DStatus::done);
  EXPECT_EQ(step.consumed, 5u);
  // The framing may change between bodies too; the third byte lies past the new length and is
  // left.
  discarder.start(Framing::content_length, 2);
  EXPECT_EQ(discarder.feed("abc").consumed, 2u);
}

}  // namespace
}  // namespace postern::http1
