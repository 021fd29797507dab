// Which of the shell's own commands ("module|command") the page may call.
//
// The page's permission grant is the standard default set of nine shell modules, for the window
// named "main" and the program's own content only. Nothing of the URL opener, the native
// dialogs or the self-updater is granted: the page reaches those through the program's own
// commands (open_url, pick_folder, ...), which are never checked against this list.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace playvane::shell {

// Whether `name` names a shell command rather than one of the program's own ("event|listen").
bool is_shell_command(std::string_view name);

// The granted shell commands, "module|command", by module.
std::span<const std::string_view> allowed_shell_commands();

// None when the call may go on; else the refusal text "Command {} not allowed by ACL".
std::optional<std::string> check_shell_command(std::string_view name, std::string_view window_label,
                                               bool own_content);

}  // namespace playvane::shell
