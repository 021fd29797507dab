// Helpers every test suite shares: a temporary folder, whole-file reads and writes, deterministic
// noise, and running a command-line tool. Header-only so that suites which do not start the fake
// service need not link it.
//
// Threading: a TempDir belongs to one test; the free functions keep no state.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace playvane::testing {

// Writes `bytes` to `file`, making its parent folders; a failure fails the running test.
inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out.good()) ADD_FAILURE() << "cannot write " << file;
}

inline void write_bytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  write_bytes(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The whole file, as a std::string or a std::vector<std::uint8_t>; empty when it cannot be read.
template <class Bytes = std::string>
Bytes read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::istreambuf_iterator<char> begin(in), end;
  return Bytes(begin, end);
}

// Every name in `folder`, whatever each is (a file, a folder, a link).
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().native());
  return names;
}

// Bytes that do not compress away and differ with `seed`: an xorshift stream, the same for a given
// (n, seed) on every run so failures reproduce.
template <class Bytes = std::string>
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n, 0);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<typename Bytes::value_type>(x >> 24);
  }
  return out;
}

// A fresh folder under the system's temporary folder, removed with everything in it, read-only
// folders included.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "playvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();  // nothing a test does without its folder means anything
    }
    path_ = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  // Writes `bytes` to `relative` (folders made as needed) and returns the full path.
  std::filesystem::path write(const std::string& relative, std::string_view bytes) const {
    const auto file = path_ / relative;
    write_bytes(file, bytes);
    return file;
  }
  std::filesystem::path write(const std::string& relative, const std::vector<std::uint8_t>& bytes) const {
    const auto file = path_ / relative;
    write_bytes(file, bytes);
    return file;
  }

  std::filesystem::path mkdir(const std::string& relative) const {
    const auto folder = path_ / relative;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) ADD_FAILURE() << "cannot make " << folder << ": " << ec.message();
    return folder;
  }

 private:
  std::filesystem::path path_;
};

// `text` as one shell word.
inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs `command` through the shell and returns its standard output; `exit_code` receives its exit
// status, or -1 when it could not start or did not exit normally.
inline std::string run_command(const std::string& command, int& exit_code) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    exit_code = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace playvane::testing
