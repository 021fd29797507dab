#include "url_text.h"

#include <cstdint>

#include "playvane/client/client_error.h"
#include "playvane/client/url_encode.h"

namespace playvane::publisher {

using client::percent_encode_byte;

namespace {

// Covers every C0 control and the space itself, 0x00 through 0x20.
bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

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
    // Every failure carries context built from the cleaned text, not the raw input.
    return fail(core::MessageError(std::move(reason)).context(client::NetworkError::builder(in).text()));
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
  // A text with no ':' at all, such as "localhost", is treated as relative and refused.
  if (colon == in.size()) return fail_with("relative URL without a base");

  std::string out;
  out.reserve(in.size() + 16);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = in[i];
    // Only the scheme is lowercased; the authority is copied with its case as written.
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
  // The last '@' ends the userinfo, so "a@b@host" leaves "host" as the host part.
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
      // The query set encodes the single quote but lets '?', '`', '{' and '}' through, unlike the
      // path set.
      if (query_needs_encoding(c)) percent_encode_byte(out, c);
      else out += static_cast<char>(c);
      ++pos;
    }
  }
  return out;
}

}  // namespace playvane::publisher
