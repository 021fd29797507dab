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
// At the start: the launcher's own library, when the settings list it and it holds no library.json
// yet, is claimed as default_library claims, so that it is there (available, with its free space)
// before its first install. Any other library is only ever read: a folder the player chose whose
// marker is missing may be on a drive that is away. One the launcher remembers games in is left
// as it is too: its marker went with a drive mounted there, or was deleted. A failed claim leaves
// the library unavailable, as before, and its text in the snapshot's message.
void claim_own_library_at_start(Engine& engine);

}  // namespace playvane::engine
