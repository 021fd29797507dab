#include "url_text.h"

#include <cstdint>

#include "playvane/client/client_error.h"

namespace playvane::publisher {
namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The URL standard's path percent-encode set.
bool path_needs_encoding(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

// The special-query percent-encode set (http and https are special schemes).
bool query_needs_encoding(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

}  // namespace

Result<std::string, core::MessageError> parse_request_url(std::string_view text) {
  // Trim, then drop tabs and line breaks wherever they are.
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_c0_or_space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && is_c0_or_space(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string in;
  in.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }

  auto fail_with = [&](std::string reason) -> Result<std::string, core::MessageError> {
    core::MessageError e(client::NetworkError::builder(in).text());
    e.chain.push_back(std::move(reason));
    return fail(std::move(e));
  };

  // Scheme: a letter, then letters, digits, '+', '-', '.', then ':'.
  std::size_t colon = 0;
  if (in.empty() || !is_ascii_alpha(static_cast<unsigned char>(in[0]))) return fail_with("relative URL without a base");
  while (colon < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[colon]);
    if (c == ':') break;
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail_with("relative URL without a base");
    }
    ++colon;
  }
  if (colon == in.size()) return fail_with("relative URL without a base");

  std::string out;
  out.reserve(in.size() + 16);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = in[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  out += "://";

  std::size_t pos = colon + 1;
  while (pos < in.size() && (in[pos] == '/' || in[pos] == '\\')) ++pos;

  // Authority: up to the first '/', '\', '?' or '#'.
  const std::size_t host_start = pos;
  while (pos < in.size() && in[pos] != '/' && in[pos] != '\\' && in[pos] != '?' && in[pos] != '#') ++pos;
  const std::string_view authority = std::string_view(in).substr(host_start, pos - host_start);
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host_port.empty() || host_port[0] == ':') return fail_with("empty host");
  out += authority;

  // Path.
  if (pos == in.size() || in[pos] == '?' || in[pos] == '#') out += '/';
  while (pos < in.size() && in[pos] != '?' && in[pos] != '#') {
    const unsigned char c = static_cast<unsigned char>(in[pos]);
    if (c == '\\') out += '/';
    else if (path_needs_encoding(c)) percent_encode_byte(out, c);
    else out += static_cast<char>(c);
    ++pos;
  }

  // Query; the fragment is never sent.
  if (pos < in.size() && in[pos] == '?') {
    out += '?';
    ++pos;
    while (pos < in.size() && in[pos] != '#') {
      const unsigned char c = static_cast<unsigned char>(in[pos]);
      if (query_needs_encoding(c)) percent_encode_byte(out, c);
      else out += static_cast<char>(c);
      ++pos;
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') out += ch;
    else if (c == ' ') out += '+';
    else percent_encode_byte(out, c);
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of the sequence and the allowed range of its second byte (Unicode table 3-7).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; a broken sequence is replaced once, as a whole.
    std::size_t n = 1;
    while (n < len && i + n < bytes.size()) {
      const unsigned char b = static_cast<unsigned char>(bytes[i + n]);
      const unsigned char blo = n == 1 ? lo : 0x80, bhi = n == 1 ? hi : 0xBF;
      if (b < blo || b > bhi) break;
      ++n;
    }
    if (n == len) out.append(bytes.substr(i, len));
    else out += kReplacement;
    i += n;
  }
  return out;
}

}  // namespace playvane::publisher
