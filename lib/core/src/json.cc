// The strict JSON reader. See json.h for the reading rules; the writer is in json_writer.cc.
#include "playvane/core/json.h"

#include <charconv>
#include <cstdlib>

#include "playvane/core/text.h"

namespace playvane::json {
namespace {

// Deeper documents are refused rather than risking the stack on hostile input.
constexpr std::size_t kMaxDepth = 128;

// These are the only four whitespace bytes JSON allows; a form feed or vertical tab is not skipped
// and ends up as an invalid value or as trailing characters.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point of at most U+10FFFF as 1 to 4 bytes; surrogates are combined or refused
// before this is called. Example: U+00E9 gives 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The literal ("null", "true", "false") that starts at text[at], or an empty view.
std::string_view literal_at(std::string_view text, std::size_t at) {
  // substr clamps at the end of the input, so a truncated "nul" compares unequal and gives an
  // empty view instead of reading past the input.
  for (std::string_view word : {"null", "true", "false"}) {
    if (text.substr(at, word.size()) == word) return word;
  }
  return {};
}

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The reader keeps only a view, so the input must outlive it and every view it hands out.
Reader::Reader(std::string_view input) : in_(input) {}

// Only the first error is kept: later calls return false without replacing it, so the message
// points at the first fault. Every reading method returns this false, so callers just propagate
// it.
bool Reader::fail_at(std::size_t pos, std::string message) {
  if (error_) return false;
  Error e;
  e.message = std::move(message);
  // Line and column of the byte at pos (or of the last byte when the input ended).
  std::size_t end = pos < in_.size() ? pos : in_.size();
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') { ++line; col = 0; } else { ++col; }
  }
  // At the end of the input the column is that of the last byte, not one past it.
  if (pos < in_.size()) ++col;
  e.line = line;
  e.column = col;
  error_ = std::move(e);
  return false;
}

// Reports at pos_ - 1, the last byte read, or at 0 when nothing has been read.
bool Reader::fail(std::string message) { return fail_at(pos_ == 0 ? 0 : pos_ - 1, std::move(message)); }

void Reader::skip_ws() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
}

// Classifies the next value from its first byte without consuming it. Once an error is set it
// always answers Invalid, which stops every loop built on it. Only literals are checked in full
// here; strings and numbers are checked when they are read.
Reader::Kind Reader::peek() {
  if (error_) return Kind::Invalid;
  skip_ws();
  if (pos_ >= in_.size()) return Kind::End;
  switch (in_[pos_]) {
    // A misspelt literal is a syntax error, not a value of some type.
    case 'n': return literal_at(in_, pos_).empty() ? Kind::Invalid : Kind::Null;
    case 't': case 'f': return literal_at(in_, pos_).empty() ? Kind::Invalid : Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: return Kind::Invalid;
  }
}

// One frame per open array or object; the limit turns very deep nesting into an error instead of
// deeper recursion in skip_value.
bool Reader::enter() {
  if (frames_.size() >= kMaxDepth) return fail_at(pos_, "recursion limit exceeded");
  frames_.push_back(Frame{});
  return true;
}

// Reads a string up to its closing quote, appending to out when given; with null it only validates
// and skips. Plain ASCII runs are copied in one append, and the inner loop stops only at a quote,
// a backslash, a control byte or a non-ASCII byte.
bool Reader::parse_string(std::string* out) {
  // pos_ is at the opening quote.
  ++pos_;
  // A failed read can leave out holding a prefix of the string.
  if (out) out->clear();
  while (true) {
    std::size_t start = pos_;
    while (pos_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(in_.substr(start, pos_ - start));
    if (pos_ >= in_.size()) return fail_at(in_.size(), "EOF while parsing a string");
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    // Non-ASCII bytes are checked as whole UTF-8 sequences and copied unchanged, so an overlong
    // form, a surrogate or a stray continuation byte fails here.
    if (c >= 0x80) {
      std::uint32_t code_point;
      const std::size_t n = core::decode_utf8(in_, pos_, code_point);
      if (n == 0) return fail_at(pos_, "invalid unicode code point");
      if (out) out->append(in_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    // Escape.
    ++pos_;
    if (pos_ >= in_.size()) return fail_at(in_.size(), "EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"': if (out) *out += '"'; break;
      case '\\': if (out) *out += '\\'; break;
      case '/': if (out) *out += '/'; break;
      case 'b': if (out) *out += '\b'; break;
      case 'f': if (out) *out += '\f'; break;
      case 'n': if (out) *out += '\n'; break;
      case 'r': if (out) *out += '\r'; break;
      case 't': if (out) *out += '\t'; break;
      case 'u': {
        // Reads four hex digits at pos_ and moves past them; on a bad digit the error points at
        // that digit.
        auto read4 = [&](std::uint32_t& v) {
          if (pos_ + 4 > in_.size()) return fail_at(in_.size(), "EOF while parsing a string");
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(in_[pos_ + k]);
            if (h < 0) return fail_at(pos_ + k, "invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t cp;
        if (!read4(cp)) return false;
        // A low surrogate with no high surrogate before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
            return fail_at(pos_, "unexpected end of hex escape");
          pos_ += 2;
          std::uint32_t lo;
          if (!read4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        break;
      }
      default:
        return fail_at(pos_ - 1, "invalid escape");
    }
  }
}

// Scans a number by the JSON grammar without converting it. is_integer stays true only when there
// is neither a fraction nor an exponent, so "1e2" counts as floating point. Requires in_[pos_] to
// exist, as it does after peek returns Number.
bool Reader::scan_number(std::string_view& text, bool& is_integer, bool& negative) {
  std::size_t start = pos_;
  is_integer = true;
  negative = false;
  auto digit = [&](std::size_t i) { return i < in_.size() && in_[i] >= '0' && in_[i] <= '9'; };
  if (in_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (!digit(pos_)) return fail_at(pos_, "invalid number");
  // A leading zero must stand alone: "01" fails at the '1', while "0" and "0.5" pass.
  if (in_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) return fail_at(pos_, "invalid number");
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    is_integer = false;
    ++pos_;
    if (!digit(pos_)) return fail_at(pos_, "invalid number");
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return fail_at(pos_, "invalid number");
    while (digit(pos_)) ++pos_;
  }
  // On success, text views the input and pos_ is past the number; the byte after it is left for
  // the caller to judge.
  text = in_.substr(start, pos_ - start);
  return true;
}

// What the next value is, for "invalid type: …". Does not consume it.
std::string Reader::describe_next() {
  // Parses the value only to name it in a message, then restores pos_. A string or number that
  // fails to parse still sets error_, which invalid_type checks.
  std::size_t save = pos_;
  std::string what;
  switch (peek()) {
    case Kind::Null: what = "null"; break;
    case Kind::Bool: what = in_[pos_] == 't' ? "boolean `true`" : "boolean `false`"; break;
    case Kind::String: {
      std::string s;
      what = parse_string(&s) ? "string " + core::quoted(s) : "string";
      break;
    }
    case Kind::Number: {
      std::string_view t;
      bool integer, negative;
      if (scan_number(t, integer, negative))
        what = std::string(integer ? "integer `" : "floating point `") + std::string(t) + "`";
      else
        what = "number";
      break;
    }
    case Kind::Array: what = "sequence"; break;
    case Kind::Object: what = "map"; break;
    default: what = "value"; break;
  }
  pos_ = save;
  return what;
}

// Always returns false after setting an error: end of input, a syntax error, or a message such as
// invalid type: string "x", expected a boolean, placed at the value's first byte.
bool Reader::invalid_type(std::string_view expected) {
  if (error_) return false;
  switch (peek()) {
    case Kind::End: return fail_at(in_.size(), "EOF while parsing a value");
    case Kind::Invalid: return syntax_error();
    default: break;
  }
  std::size_t at = pos_;
  std::string what = describe_next();
  if (error_) return false;
  return fail_at(at, "invalid type: " + what + ", expected " + std::string(expected));
}

// The error for a next value that is no JSON value at all.
bool Reader::syntax_error() {
  // Only called when peek gave Invalid with input left, so in_[pos_] exists; a leading n, t or f
  // means a misspelt literal.
  const char c = in_[pos_];
  return fail_at(pos_, c == 'n' || c == 't' || c == 'f' ? "expected ident" : "expected value");
}

bool Reader::read_null_if_present() {
  if (peek() != Kind::Null) return false;
  // peek has already matched "null", so its four bytes can be skipped. Any other value is left
  // unread, returning false with no error.
  pos_ += 4;
  return true;
}

bool Reader::read_bool(bool& out) {
  if (peek() != Kind::Bool) return invalid_type("a boolean");
  out = in_[pos_] == 't';
  pos_ += out ? 4 : 5;
  return true;
}

bool Reader::read_string(std::string& out) {
  if (peek() != Kind::String) return invalid_type("a string");
  return parse_string(&out);
}

// The text of the integer that comes next; a fraction or exponent is the wrong type.
bool Reader::scan_integer(std::string_view expected, std::string_view& text, bool& negative) {
  if (peek() != Kind::Number) return invalid_type(expected);
  const std::size_t at = pos_;
  bool integer;
  if (!scan_number(text, integer, negative)) return false;
  // A fraction or exponent is refused even when the value is whole, so 1.0 and 1e3 are not
  // integers here.
  if (!integer)
    return fail_at(at, "invalid type: floating point `" + std::string(text) + "`, expected " + std::string(expected));
  return true;
}

// The position is the number's first byte, found from where text points into the input, so text
// must be a view of in_.
bool Reader::out_of_range(std::string_view text, std::string_view expected) {
  return fail_at(static_cast<std::size_t>(text.data() - in_.data()),
                 "invalid value: integer `" + std::string(text) + "`, expected " + std::string(expected));
}

// Example: with max 255, "255" passes, while "256", "-1" and anything past 2^64 - 1 fail with the
// out-of-range error.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  std::string_view t;
  bool negative;
  if (!scan_integer(expected, t, negative)) return false;
  // No sign at all, "-0" included: these are sizes and counts.
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (negative || ec != std::errc() || p != t.data() + t.size() || v > max) return out_of_range(t, expected);
  out = v;
  return true;
}

bool Reader::read_signed(std::int64_t& out, std::string_view expected) {
  std::string_view t;
  bool negative;
  if (!scan_integer(expected, t, negative)) return false;
  // from_chars reads the leading minus itself, and a value outside int64 fails with
  // result_out_of_range.
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || p != t.data() + t.size()) return out_of_range(t, expected);
  return true;
}

bool Reader::read_double(double& out) {
  if (peek() != Kind::Number) return invalid_type("f64");
  std::string_view t;
  bool integer, negative;
  if (!scan_number(t, integer, negative)) return false;
  std::string copy(t);
  // scan_number has already checked the grammar; the copy gives strtod the terminator a view
  // lacks. An exponent that is too large gives plus or minus HUGE_VAL, not an error.
  out = std::strtod(copy.c_str(), nullptr);
  return true;
}

// Checks the type, takes a depth frame, then steps past the bracket. Items are then read with
// next_element or next_key until they return false.
bool Reader::open(Kind kind, std::string_view expected) {
  if (peek() != kind) return invalid_type(expected);
  if (!enter()) return false;
  ++pos_;
  return true;
}

bool Reader::begin_array(std::string_view expected) { return open(Kind::Array, expected); }
bool Reader::begin_object(std::string_view expected) { return open(Kind::Object, expected); }

// Steps to the next item of the innermost open container: past its closing bracket (false), or
// past the comma that comes before every item but the first (true).
bool Reader::next_item(char close) {
  // Returns false both at the closing bracket and on error, so callers tell the two apart with
  // failed(). Popping the frame at the bracket is what closes the container.
  if (error_ || frames_.empty()) return false;
  const bool list = close == ']';
  skip_ws();
  if (pos_ >= in_.size()) return fail_at(in_.size(), list ? "EOF while parsing a list" : "EOF while parsing an object");
  Frame& f = frames_.back();
  if (in_[pos_] == close) {
    ++pos_;
    frames_.pop_back();
    return false;
  }
  if (!f.first) {
    if (in_[pos_] != ',') return fail_at(pos_, list ? "expected `,` or `]`" : "expected `,` or `}`");
    ++pos_;
    skip_ws();
    // A comma straight before the closing bracket, as in [1,], is refused.
    if (pos_ < in_.size() && in_[pos_] == close) return fail_at(pos_, "trailing comma");
  }
  f.first = false;
  return true;
}

bool Reader::next_element() { return next_item(']'); }

// Leaves pos_ at the value, which the caller must read or skip before the next call. Duplicate
// keys are not detected here.
bool Reader::next_key(std::string& key) {
  if (!next_item('}')) return false;
  skip_ws();
  if (pos_ >= in_.size()) return fail_at(in_.size(), "EOF while parsing an object");
  if (in_[pos_] != '"') return fail_at(pos_, "key must be a string");
  if (!parse_string(&key)) return false;
  skip_ws();
  if (pos_ >= in_.size()) return fail_at(in_.size(), "EOF while parsing an object");
  if (in_[pos_] != ':') return fail_at(pos_, "expected `:`");
  ++pos_;
  return true;
}

// Consumes one complete value of any type, recursing through arrays and objects with depth bounded
// by enter.
bool Reader::skip_value() {
  switch (peek()) {
    case Kind::Null: return read_null_if_present();
    case Kind::Bool: {
      bool b;
      return read_bool(b);
    }
    case Kind::String: return parse_string(nullptr);
    case Kind::Number: {
      std::string_view t;
      bool i, n;
      return scan_number(t, i, n);
    }
    case Kind::Array:
      if (!begin_array("a sequence")) return false;
      while (next_element())
        if (!skip_value()) return false;
      // next_element also returns false on error, so the result is whether the loop ended at the
      // bracket.
      return !failed();
    case Kind::Object: {
      if (!begin_object("a map")) return false;
      std::string k;
      while (next_key(k))
        if (!skip_value()) return false;
      return !failed();
    }
    case Kind::End: return fail_at(in_.size(), "EOF while parsing a value");
    // Invalid covers both a byte that starts no value and an error already set; an error already
    // set keeps its first message.
    default: return failed() ? false : syntax_error();
  }
}

// Gives the exact input text of the next value, without the whitespace before it, as a view into
// the buffer given to the constructor.
bool Reader::raw_value(std::string_view& out) {
  skip_ws();
  std::size_t start = pos_;
  if (!skip_value()) return false;
  out = in_.substr(start, pos_ - start);
  return true;
}

// Call this after the top-level value: only whitespace may follow. It also returns false if any
// earlier step failed.
bool Reader::finish() {
  if (error_) return false;
  skip_ws();
  if (pos_ < in_.size()) return fail_at(pos_, "trailing characters");
  return true;
}

}  // namespace playvane::json
