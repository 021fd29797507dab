// library.json, the marker at a library's root, and the choice of the default library.
//
// Threading: plain file calls on any thread; default_library takes the state lock only to copy
// the first library path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "playvane/client/client_error.h"
#include "playvane/core/json.h"
#include "playvane/core/result.h"
#include "playvane/engine/engine_state.h"

namespace playvane::engine {

class Engine;

struct LibraryFile {
  std::uint32_t format = 1;  // written as 1; 0 and 1 are read
  std::string id;            // 16 lowercase hex characters when made here; any text is read
};

const json::Record<LibraryFile>& json_record(const LibraryFile*);

// None when the file does not exist; Io for any other read failure; Json when it does not parse.
Result<std::optional<LibraryFile>, client::ClientError> parse_library_file(
    const std::filesystem::path& file);
// root/library.json as a LibraryRef; Integrity "{root} was made by a newer Playvane" for a format
// above 1.
Result<std::optional<LibraryRef>, client::ClientError> read_library_file(
    const std::filesystem::path& root);
// Pretty JSON: format, then id; no final newline.
std::string library_file_json(const LibraryFile& file);

// The first library of the settings, claimed (folder and library.json made) when it holds no
// library.json yet. Fails with "Add a library in Settings first." or
// "Couldn't use the library at {root}: {error}"; a library.json that exists but cannot be used is
// never replaced.
Result<LibraryRef, std::string> default_library(Engine& engine);
// Its two steps: the first library of the settings (none without one), read under the state lock,
// and the claim of `root`, which is disk work on the library's drive.
std::optional<std::string> default_library_path(const Engine& engine);
Result<LibraryRef, std::string> claim_library_at(const std::filesystem::path& root);

// The launcher's own library, `library` in its data folder, as the settings list it by default.
std::string own_library_path(const Engine& engine);
// Whether the launcher may make its own library at `root` (own_library_path): nothing stands
// there, or a plain folder on the data folder's drive (or any other entry, whose claim then fails
// with its own error). A link there, or a drive mounted there, is the player's arrangement: read
// as any library the player chose, never made or written at the start or by an install, since its
// marker may be missing only because that drive is away (an empty mount folder, a link to
// nothing). Disk work on the data folder's drive and, through a mount, on the drive there: run it
// where a wait for that drive is bounded.
bool own_library_makeable(const std::filesystem::path& root);

}  // namespace playvane::engine
