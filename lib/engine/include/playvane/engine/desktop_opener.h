// Opening an address or a file with the desktop's default handler, through GIO: the program the
// user chose for the scheme (https, mailto, ...) or for the file's type (inode/directory for a
// folder), as the desktop's mimeapps.list and .desktop files declare it.
//
// Threading: blocks its caller while GIO looks the handler up and starts it (it does not wait
// for the handler to finish). Call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "playvane/core/result.h"

namespace playvane::engine {

// Opens `target`: a URI with a scheme is given as it is; a path (absolute, or relative to the
// working folder) is turned into a file:// URI first. Fails with GIO's error text, e.g. when no
// handler is declared for the file's type or the file does not exist.
Status<std::string> open_with_default_handler(std::string_view target);

}  // namespace playvane::engine
