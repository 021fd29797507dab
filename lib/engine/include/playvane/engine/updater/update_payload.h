// Whether a downloaded launcher update is the kind of file its feed entry names, checked before
// the update may wait for its install: a signature only says who made the bytes, not that they
// are a program, and a signed script, an empty file or an error page must never take the
// launcher's place.
//
//  - The program file itself (the plain entry, also an AppImage): an ELF executable for the
//    machine this program runs on (its class, byte order and machine code), of the executable
//    or position-independent type.
//  - A Debian package (the "-deb" entry): an ar archive whose first member is debian-binary.
//
// Threading: a pure function over the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::engine::updater {

// `package_kind` as the feed entry gives it (Update::package_kind): "deb" or empty. Errors:
// "the download is empty", "the download isn't a program (not an ELF executable)", "the download
// is a program for another kind of computer", "the download isn't a Debian package", "the feed
// offers a {kind} package, which this launcher can't install".
Status<core::MessageError> check_update_payload(std::span<const std::uint8_t> bytes,
                                                std::string_view package_kind);

}  // namespace playvane::engine::updater
