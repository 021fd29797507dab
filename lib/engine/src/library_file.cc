#include "playvane/engine/library_file.h"

#include <algorithm>
#include <system_error>

#include "playvane/client/atomic_write.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/text.h"
#include "playvane/engine/engine.h"
#include "file_text.h"

namespace playvane::engine {

const json::Record<LibraryFile>& json_record(const LibraryFile*) {
  static const auto record = json::Record<LibraryFile>("LibraryFile")
                                 .required("format", &LibraryFile::format)
                                 .required("id", &LibraryFile::id);
  return record;
}

Result<std::optional<LibraryFile>, client::ClientError> parse_library_file(
    const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return fail(client::ClientError::from_errno(bytes.error()));
  if (!bytes->has_value()) return std::optional<LibraryFile>{};
  auto parsed = json::parse<LibraryFile>(**bytes);
  if (!parsed) return fail(client::ClientError::from_json(parsed.error()));
  return std::optional<LibraryFile>(std::move(parsed).value());
}

Result<std::optional<LibraryRef>, client::ClientError> read_library_file(
    const std::filesystem::path& root) {
  auto file = parse_library_file(root / "library.json");
  if (!file) return fail(std::move(file).error());
  if (!file->has_value()) return std::optional<LibraryRef>{};
  if ((*file)->format > 1) {
    return fail(client::ClientError::integrity(core::lossy_utf8(root.string()) +
                                               " was made by a newer Playvane"));
  }
  return std::optional<LibraryRef>(LibraryRef{root, (*file)->id});
}

std::string library_file_json(const LibraryFile& file) {
  return json::to_json(file, json::Writer::Style::Pretty);
}

namespace {

Result<LibraryRef, client::ClientError> claim_library(const std::filesystem::path& root) {
  auto existing = read_library_file(root);
  if (!existing) return fail(std::move(existing).error());
  if (existing->has_value()) return **existing;

  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(client::ClientError::from_io(ec));
  LibraryFile file{1, client::new_library_id(root)};
  auto written = client::write_atomic(root / "library.json", library_file_json(file));
  if (!written) return fail(std::move(written).error());
  return LibraryRef{root, file.id};
}

}  // namespace

std::optional<std::string> default_library_path(const Engine& engine) {
  return engine.read_state([](const EngineState& s) -> std::optional<std::string> {
    if (s.settings.libraries.empty()) return std::nullopt;
    return s.settings.libraries.front();
  });
}

Result<LibraryRef, std::string> claim_library_at(const std::filesystem::path& root) {
  auto claimed = claim_library(root);
  if (!claimed) {
    return fail("Couldn't use the library at " + core::lossy_utf8(root.string()) + ": " +
                claimed.error().text());
  }
  return std::move(claimed).value();
}

std::string own_library_path(const Engine& engine) { return (engine.data_dir / "library").string(); }

void claim_own_library_at_start(Engine& engine) {
  const std::string own = own_library_path(engine);
  const bool listed = engine.read_state([&](const EngineState& s) {
    return std::find(s.settings.libraries.begin(), s.settings.libraries.end(), own) != s.settings.libraries.end();
  });
  if (!listed) return;
  if (auto remembered = engine.remembered_games.of(own); remembered && !remembered->games.empty()) return;
  auto claimed = claim_library_at(std::filesystem::path(own));
  if (!claimed) engine.update_state([&](EngineState& s) { set_message(s, std::move(claimed).error()); });
}

Result<LibraryRef, std::string> default_library(Engine& engine) {
  auto first = default_library_path(engine);
  if (!first) return fail(std::string("Add a library in Settings first."));
  return claim_library_at(std::filesystem::path(*first));
}

}  // namespace playvane::engine
