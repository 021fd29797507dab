// How the running launcher was installed, which decides what the feed offers it and how its
// update is put in place: "deb" when a package in the Debian package database owns the program's
// file (the update is a .deb for the package tool), "" otherwise (a plain file or an AppImage,
// replaced by install_update).
//
// The package tool answers the question (`dpkg-query --search`), so the database's own layout
// stays its business. One query asks for every packaged path that ends in "/<the program's file
// name>"; each is then compared with the program after symbolic links, so a package that lists
// /bin/playvane owns /usr/bin/playvane where /bin links to /usr/bin. The query reads every
// package's file list (a few MB, on a background thread, once a check).
//
// Threading: starts a process and waits for it; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace playvane::engine::updater {

// "deb" when a package in the database under `dpkg_admin_dir` (dpkg's --admindir; empty: the
// system's own) owns `executable` (after symbolic links on either side); "" when none does, or
// the program, the database or dpkg-query cannot be found.
std::string package_kind_of(const std::filesystem::path& executable,
                            const std::filesystem::path& dpkg_admin_dir = {});

// package_kind_of the running program (running_executable, so an AppImage's own file).
std::string running_package_kind(const std::filesystem::path& dpkg_admin_dir = {});

}  // namespace playvane::engine::updater
