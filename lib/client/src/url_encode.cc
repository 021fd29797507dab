#include "playvane/client/url_encode.h"

namespace playvane::client {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII letters, digits and the bytes of `kept` stay as they are; every other byte is
// percent-encoded, except a space when it is to be written as '+'.
std::string encode_except(std::string_view text, std::string_view kept, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || kept.find(ch) != std::string_view::npos) out += ch;
    else if (c == ' ' && space_as_plus) out += '+';
    else percent_encode_byte(out, c);
  }
  return out;
}

}  // namespace

void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string encode_path_segment(std::string_view text) {
  // "." and ".." as a whole segment are dot segments: the address would lose them (or the
  // segment before them) on the way out. Encoded, they are plain names.
  if (text == "." || text == "..") return encode_except(text, "", /*space_as_plus=*/false);
  return encode_except(text, "-._~!$&'()*+,;=:@", /*space_as_plus=*/false);
}

std::string encode_query_value(std::string_view text) { return encode_except(text, "-._~", /*space_as_plus=*/false); }

std::string form_encode(std::string_view text) { return encode_except(text, "*-._", /*space_as_plus=*/true); }

}  // namespace playvane::client
