/*
 * Parses semantic version text into a Version, prints it back, and orders two versions.
 * parse_version splits off build metadata at the first '+', then the pre-release at the first '-'
 * of what remains, reads the three numbers with read_number and checks identifiers with
 * read_identifiers. Every failure passes through bad, so messages carry the quoted input.
 * compare_versions ranks by the numbers, then pre-release identifiers through compare_identifier,
 * then build text.
 */
#include "playvane/engine/updater/semver.h"

#include <algorithm>

#include "playvane/core/text.h"

namespace playvane::engine::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// The reason becomes the message, and the quoted input is added as its context.
core::MessageError bad(std::string_view text, std::string reason) {
  return core::MessageError(std::move(reason)).context("invalid semantic version " + core::quoted(text));
}

// One of the three numbers: digits, no leading zero, fits 64 bits.
Result<std::uint64_t, std::string> read_number(std::string_view part, std::string_view name) {
  if (part.empty()) return fail("empty " + std::string(name) + " version number");
  if (!all_digits(part)) return fail("unexpected character in the " + std::string(name) + " version number");
  if (part.size() > 1 && part[0] == '0')
    return fail("leading zero in the " + std::string(name) + " version number");
  std::uint64_t n = 0;
  for (char c : part) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so n * 10 + d never wraps: n must be at most (UINT64_MAX - d) / 10
    // for the next digit to fit.
    if (n > (UINT64_MAX - d) / 10) return fail("the " + std::string(name) + " version number is too large");
    n = n * 10 + d;
  }
  return n;
}

// Dot-separated identifiers of a pre-release or build part.
Result<std::vector<std::string>, std::string> read_identifiers(std::string_view part, bool pre) {
  const std::string what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = part.find('.', start);
    // A leading, trailing or doubled dot yields an empty id here and fails below, as in
    // "1.0.0-a..b".
    const auto id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return fail("empty " + what + " identifier");
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return fail("unexpected character in the " + what);
    // Only numeric pre-release identifiers refuse a leading zero: "01" fails, "0a" passes, and
    // build metadata accepts "01".
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail("leading zero in a numeric pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Reduces a compare() result of any size to -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger; this holds past 64 bits too.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Digit strings of equal length compare lexically the same as numerically, e.g. "9" vs "10" is
    // settled by size and "12" vs "19" by this compare.
    return sign(a.compare(b));
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return sign(a.compare(b));
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Identifiers are rejoined with the first prefixed by '-', so {"rc","1"} prints as "-rc.1".
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<Version, core::MessageError> parse_version(std::string_view text) {
  if (text.empty()) return fail(bad(text, "empty text"));
  std::string_view rest = text;
  std::string_view build, pre;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty()) return fail(bad(text, "empty build metadata"));
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) return fail(bad(text, "empty pre-release"));
  }

  Version v;
  // The pointer and name tables let one loop fill major, minor and patch in order.
  std::uint64_t* numbers[3] = {&v.major, &v.minor, &v.patch};
  const char* names[3] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos)
      return fail(bad(text, std::string("expected a '.' after the ") + names[i] + " version number"));
    auto n = read_number(rest.substr(0, dot), names[i]);
    if (!n.ok()) return fail(bad(text, std::move(n).error()));
    *numbers[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  if (!pre.empty()) {
    auto ids = read_identifiers(pre, true);
    if (!ids.ok()) return fail(bad(text, std::move(ids).error()));
    v.pre = std::move(ids).value();
  }
  if (!build.empty()) {
    auto ids = read_identifiers(build, false);
    if (!ids.ok()) return fail(bad(text, std::move(ids).error()));
    // Build metadata is validated as identifiers but stored as the original text, not split.
    v.build = std::string(build);
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release ranks above one with it: 1.0.0 is greater than 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (const int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-a is less than
  // 1.0.0-a.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  // An empty build ranks first, then builds compare as plain text, so "1.0.0+b" is greater than
  // "1.0.0+a" and two versions are equal only when their build text matches.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return sign(a.build.compare(b.build));
}

}  // namespace playvane::engine::updater
