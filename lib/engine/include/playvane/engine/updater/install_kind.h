// How the running launcher was installed, which decides what the feed offers it and how its
// update is put in place: "deb" when a package in the Debian package database owns the program's
// file (the update is a .deb for the package tool), "" otherwise (a plain file or an AppImage,
// replaced by install_update).
//
// The database keeps each installed package's file list in <info>/<package>[:<arch>].list, one
// absolute path a line. The list of the package named like the program is read first; the others
// only when it does not list the program, so a plain copy costs one pass over the lists (a few MB,
// on a background thread, once a check).
//
// Threading: reads files only; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace playvane::engine::updater {

inline constexpr std::string_view kDpkgInfoFolder = "/var/lib/dpkg/info";

// "deb" when a file list in `dpkg_info` names `executable` (after symbolic links on either side:
// a list that says /bin/playvane owns /usr/bin/playvane where /bin links to /usr/bin); "" when
// none does, or the program or the folder cannot be found.
std::string package_kind_of(const std::filesystem::path& executable,
                            const std::filesystem::path& dpkg_info = std::filesystem::path(kDpkgInfoFolder));

// package_kind_of the running program (running_executable, so an AppImage's own file).
std::string running_package_kind(const std::filesystem::path& dpkg_info = std::filesystem::path(kDpkgInfoFolder));

}  // namespace playvane::engine::updater
