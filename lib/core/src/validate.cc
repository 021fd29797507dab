// Manifest validation: the checks a manifest passes before it is installed or published.
#include <string>
#include <unordered_set>

#include "playvane/core/hash.h"
#include "playvane/core/manifest.h"
#include "playvane/core/text.h"

namespace playvane::core {
namespace {

std::string path_key(std::string_view p) {
  std::string key(p);
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

bool is_valid_slug(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_valid_version(std::string_view v) {
  if (v.empty() || v.size() > 64 || v[0] == '.') return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.' || c == '_'))
      return false;
  return true;
}

bool is_safe_path(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  for (char c : p)
    if (c == '\\' || c == '\0' || c == ':') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = p.find('/', start);
    std::string_view piece = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status<ContentError> validate_manifest(const Manifest& m) {
  auto invalid = [](std::string msg) { return fail(ContentError::invalid_manifest(std::move(msg))); };
  if (m.format != 1) return invalid("unsupported format " + std::to_string(m.format));
  if (!is_valid_slug(m.game)) return invalid("invalid game slug " + quoted(m.game));
  if (!is_valid_version(m.version)) return invalid("invalid version " + quoted(m.version));

  std::unordered_set<std::string> keys;
  keys.reserve(m.files.size());
  for (const auto& f : m.files) {
    if (!is_safe_path(f.path)) return invalid("unsafe path " + quoted(f.path));
    if (!keys.insert(path_key(f.path)).second) return invalid("duplicate path " + quoted(f.path));
    if (!is_hash_text(f.hash)) return invalid("bad file hash for " + quoted(f.path));
    std::uint64_t total = 0;
    for (const auto& c : f.chunks) {
      if (!is_hash_text(c.hash)) return invalid("bad chunk hash in " + quoted(f.path));
      if (c.offset != total) return invalid("non-contiguous chunks in " + quoted(f.path));
      total += c.size;
    }
    if (total != f.size) return invalid("chunk sizes don't add up for " + quoted(f.path));
  }
  if (m.launch && !keys.contains(path_key(*m.launch)))
    return invalid("launch target " + quoted(*m.launch) + " is not in the manifest");
  return {};
}

}  // namespace playvane::core
