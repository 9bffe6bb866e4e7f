#include "http1/request_head_parser.h"

#include <array>
#include <cstring>
#include <optional>

#include "http/text.h"

namespace postern::http1 {

namespace {

enum CharClass : uint8_t {
  token_char = 1 << 0,  // tchar of RFC 9110
  path_char = 1 << 1,   // allowed in the path of a target
  query_char = 1 << 2,  // allowed in the query (and the dropped fragment) of a target
  value_char = 1 << 3,  // allowed in a field value
  blank_char = 1 << 4,  // SP or HTAB
  scheme_tail_char = 1 << 5,
};

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t bits = 0;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha || digit || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      bits |= token_char;
    }
    const bool vchar = c >= 0x21 && c <= 0x7E;
    // '?' and '#' end the path; '#' ends the query: both are handled by the target scanner.
    if (vchar && c != '<' && c != '>' && c != '`' && c != '?' && c != '#') bits |= path_char;
    if (vchar && c != '"' && c != '<' && c != '>' && c != '#') bits |= query_char;
    if (http::is_field_value_byte(static_cast<unsigned char>(c))) bits |= value_char;
    if (c == ' ' || c == '\t') bits |= blank_char;
    if (alpha || digit || c == '+' || c == '-' || c == '.') bits |= scheme_tail_char;
    t[static_cast<size_t>(c)] = bits;
  }
  return t;
}

constexpr std::array<uint8_t, 256> char_classes = make_classes();

// A field name byte in lower case, or 0 for a byte that cannot be in a name: one load checks
// and folds it.
constexpr std::array<uint8_t, 256> lower_token = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (char_classes[static_cast<size_t>(c)] & token_char) {
      t[static_cast<size_t>(c)] = static_cast<uint8_t>(http::ascii_lower(static_cast<char>(c)));
    }
  }
  return t;
}();

inline bool is(char c, uint8_t cls) { return (char_classes[static_cast<unsigned char>(c)] & cls) != 0; }

// Equality with a literal at its fixed length, which the compiler turns into a few loads.
template <size_t N>
bool equals(std::string_view text, const char (&word)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

// Bytes of padding behind a stored head, so a field value can be checked eight bytes at a time.
constexpr size_t word_padding = 8;

constexpr std::string_view root_path = "/";

// Splits the path part of a target (everything before '?' or '#') by its form.
std::string_view path_of(std::string_view part) {
  if (part.front() == '/') return part;
  if (part == "*") return part;
  // absolute-form: scheme "://" authority [path]
  if ((part.front() >= 'a' && part.front() <= 'z') || (part.front() >= 'A' && part.front() <= 'Z')) {
    size_t i = 1;
    while (i < part.size() && is(part[i], scheme_tail_char)) ++i;
    if (part.substr(i, 3) == "://") {
      const size_t slash = part.find('/', i + 3);
      return slash == std::string_view::npos ? root_path : part.substr(slash);
    }
  }
  return {};  // authority-form
}

}  // namespace

ParseResult RequestHeadParser::parse(std::string_view buffered, http::Request& out, HeadInfo& info) {
  const char* base = buffered.data();
  // Bytes beyond the limit can never belong to an acceptable head.
  const size_t limit = buffered.size() < max_incomplete_head ? buffered.size() : max_incomplete_head;
  size_t pos = scanned_;
  while (pos < limit) {
    const size_t lf = http::find_lf(base, pos, limit);
    if (lf == limit) {
      pos = limit;
      break;
    }
    if (lf == line_start_ || base[lf - 1] != '\r') {
      reset();
      return {ParseStatus::malformed, 0};
    }
    pos = lf + 1;
    if (lf - 1 == line_start_) {  // an empty line
      if (lines_ == 0) {
        line_start_ = head_start_ = static_cast<uint32_t>(pos);
        continue;
      }
      const size_t head_start = head_start_;
      reset();
      return finish(buffered.substr(head_start, pos - head_start), pos, out, info);
    }
    // The request line plus one more field than allowed: no need to wait for the rest.
    if (++lines_ > max_header_fields + 1) {
      reset();
      return {ParseStatus::too_large, 0};
    }
    line_start_ = static_cast<uint32_t>(pos);
  }
  scanned_ = static_cast<uint32_t>(pos);
  if (buffered.size() >= max_incomplete_head) {
    reset();
    return {ParseStatus::too_large, 0};
  }
  return {ParseStatus::incomplete, 0};
}

namespace {

constexpr ParseResult malformed{ParseStatus::malformed, 0};

// The rest of the head's parsing reads the stored copy, whose every line ends in CR LF (the
// scanner checked that) and whose padding follows the final one: the class loops stop at a
// CR at the latest, and a word load never leaves the stored bytes. Each step returns the
// offset behind what it read, or 0 when the bytes are malformed.

// Request line: method SP target SP version CR LF, single spaces only.
size_t read_request_line(const char* s, size_t size, http::Request& out) {
  size_t i = 0;
  while (is(s[i], token_char)) ++i;
  if (i == 0 || s[i] != ' ') return 0;
  out.method = std::string_view(s, i);
  const size_t target_start = ++i;
  while (is(s[i], path_char)) ++i;
  const size_t path_end = i;
  size_t query_start = i;
  if (s[i] == '?') {
    query_start = ++i;
    while (is(s[i], query_char)) ++i;
  }
  const size_t target_end = i;
  if (s[i] == '#') {
    ++i;
    while (is(s[i], query_char) || s[i] == '#') ++i;
  }
  if (s[i] != ' ' || path_end == target_start) return 0;
  if (i - target_start > max_target_length) return 0;
  out.target = std::string_view(s + target_start, target_end - target_start);
  out.path = path_of(std::string_view(s + target_start, path_end - target_start));
  out.query = std::string_view(s + query_start, target_end - query_start);
  ++i;
  if (size - i < 10 || std::memcmp(s + i, "HTTP/1.", 7) != 0 || s[i + 8] != '\r' || s[i + 9] != '\n') return 0;
  if (s[i + 7] == '1') {
    out.version = http::Version::http_1_1;
  } else if (s[i + 7] == '0') {
    out.version = http::Version::http_1_0;
  } else {
    return 0;
  }
  return i + 10;
}

// One field line from s[i]: its name lowered in place, its value without surrounding blanks.
size_t read_field(char* s, size_t i, http::HeaderField& field) {
  const size_t name_start = i;
  // Letters and hyphens a word at a time, then byte by byte from the first other byte.
  for (;;) {
    const size_t run = http::lower_name_word(s + i);
    i += run;
    if (run < 8) break;
  }
  while (const uint8_t c = lower_token[static_cast<unsigned char>(s[i])]) s[i++] = static_cast<char>(c);
  // An empty name also catches obs-fold (a line starting with SP or HTAB).
  if (i == name_start || s[i] != ':') return 0;
  field.name = std::string_view(s + name_start, i - name_start);
  ++i;
  while (is(s[i], blank_char)) ++i;
  const size_t value_start = i;
  // Words without a control byte are skipped whole; the value's CR ends the skip at the
  // latest. HTAB, which may stand in a value, is left to the byte loop.
  i = http::skip_words_to_mark(s, i, http::control_bytes);
  while (is(s[i], value_char)) ++i;
  if (s[i] != '\r' || s[i + 1] != '\n') return 0;
  size_t value_end = i;
  while (value_end > value_start && is(s[value_end - 1], blank_char)) --value_end;
  field.value = std::string_view(s + value_start, value_end - value_start);
  return i + 2;
}

// What the fields say about framing and the connection, gathered while they are read.
struct FieldFacts {
  bool http_1_1 = true;
  ConnectionMode connection = ConnectionMode::close;
  // Bits, not bools: one byte to set and test per field, which cost fewer instructions per head.
  bool connection_known : 1 = false;
  bool content_length_seen : 1 = false;
  bool transfer_encoding_seen : 1 = false;
  bool chunked : 1 = false;
};

void note_connection(std::string_view value, FieldFacts& facts) {
  facts.connection_known = true;
  if (http::equals_ascii_case_blind(value, "close")) {
    facts.connection = ConnectionMode::close;
  } else if (http::equals_ascii_case_blind(value, "keep-alive")) {
    facts.connection = ConnectionMode::keep_alive;
  } else if (http::equals_ascii_case_blind(value, "upgrade")) {
    facts.connection = ConnectionMode::upgrade;
  } else {
    facts.connection_known = false;
  }
}

bool note_transfer_encoding(std::string_view value, FieldFacts& facts, HeadInfo& info) {
  // HTTP/1.0 has no transfer codings; a front end may still have framed the body by one.
  if (!facts.http_1_1) {
    info.close_after_answer = true;
    return true;
  }
  if (facts.transfer_encoding_seen) return false;
  facts.transfer_encoding_seen = true;
  if (http::equals_ascii_case_blind(value, "chunked")) {
    facts.chunked = true;
  } else if (http::equals_ascii_case_blind(value, "identity")) {
    // No effect on framing here, but a front end may read it otherwise.
    info.close_after_answer = true;
  } else {
    return false;
  }
  return true;
}

// Takes in what one field says; false when it makes the head malformed. Names are lower case.
bool note_field(const http::HeaderField& field, FieldFacts& facts, HeadInfo& info) {
  const std::string_view name = field.name;
  const std::string_view value = field.value;
  switch (name.size()) {
    case 6:
      if (equals(name, "expect") && value.starts_with("100-")) info.expect_continue = true;
      break;
    case 7:
      if (equals(name, "upgrade") && http::equals_ascii_case_blind(value, "websocket")) info.websocket_upgrade = true;
      break;
    case 10:
      if (equals(name, "connection")) note_connection(value, facts);
      break;
    case 14:
      if (equals(name, "content-length")) {
        if (facts.content_length_seen) return false;
        facts.content_length_seen = true;
        const auto length = http::parse_decimal(value);
        if (!length) return false;
        info.content_length = *length;
      }
      break;
    case 17:
      if (equals(name, "transfer-encoding")) return note_transfer_encoding(value, facts, info);
      break;
    default: break;
  }
  return true;
}

// The connection mode and how the body is delimited, once every field is in; false when the
// head leaves a body that cannot be delimited.
bool decide_framing(std::string_view method, const FieldFacts& facts, HeadInfo& info) {
  info.omit_body = equals(method, "HEAD");
  if (facts.transfer_encoding_seen && facts.content_length_seen) info.close_after_answer = true;
  if (facts.connection_known) {
    info.mode = facts.connection;
  } else {
    info.mode = facts.http_1_1 ? ConnectionMode::keep_alive : ConnectionMode::close;
  }
  if (facts.chunked) {
    info.framing = Framing::chunked;
  } else if (info.websocket_upgrade) {
    info.framing = Framing::until_close;
  } else if (info.content_length > 0) {
    info.framing = Framing::content_length;
  } else if (equals(method, "CONNECT")) {
    info.framing = Framing::until_close;
  } else {
    info.framing = Framing::none;
  }
  // An HTTP/1.0 POST has no other way to say where its body ends.
  return facts.http_1_1 || !equals(method, "POST") || facts.content_length_seen || info.websocket_upgrade;
}

}  // namespace

// `head` runs from the request line through the final empty line.
ParseResult RequestHeadParser::finish(std::string_view head, size_t consumed, http::Request& out, HeadInfo& info) {
  out.storage.resize(head.size() + word_padding);
  std::memcpy(out.storage.data(), head.data(), head.size());
  std::memset(out.storage.data() + head.size(), 0, word_padding);
  out.fields.clear();
  char* const s = out.storage.data();

  size_t i = read_request_line(s, head.size(), out);
  if (i == 0) return malformed;
  info = HeadInfo{};
  FieldFacts facts;
  facts.http_1_1 = out.version == http::Version::http_1_1;
  // The scanner allowed no more lines than fields may be, so the count needs no check here.
  while (s[i] != '\r') {
    http::HeaderField field;
    i = read_field(s, i, field);
    if (i == 0) return malformed;
    out.fields.push_back(field);
    if (!note_field(field, facts, info)) return malformed;
  }
  if (!decide_framing(out.method, facts, info)) return malformed;
  return {ParseStatus::complete, consumed};
}

}  // namespace postern::http1
