// The desktop's folder chooser ("Select Folder"), for one folder.
//
// Threading: pick() may be called from any thread: the chooser is shown by the main thread and
// `done` runs there when the user closes it. pick_blocking() waits for the user and must not be
// called on the main thread (it would wait for itself); each call shows its own chooser.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace playvane::shell {

class FolderDialog {
 public:
  using Done = std::function<void(std::optional<std::filesystem::path> folder)>;

  // Shows the chooser; `done` gets the chosen folder, or none when the chooser was closed
  // without a choice or the choice is not a local folder.
  void pick(Done done);
  std::optional<std::filesystem::path> pick_blocking();
};

}  // namespace playvane::shell
