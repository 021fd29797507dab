/*
 * Decides whether the page may call a shell command. It looks the name up in a fixed list of
 * "module|command" names and adds two conditions on the caller: the window label must be "main"
 * and the page must be the program's own content. is_shell_command tells shell commands apart from
 * the program's own by the '|' separator alone, so callers route on it before check_shell_command
 * is asked. The list holds no state and is only read.
 */
#include "permissions.h"

#include <algorithm>
#include <array>

namespace playvane::shell {
namespace {

// Compared for exact equality, so a window with any other label, even one differing only in case,
// is refused every command.
constexpr std::string_view kMainWindow = "main";

// The default permission sets of the nine granted modules: 92 commands.
constexpr auto kAllowed = std::to_array<std::string_view>({
    // app (8)
    "app|bundle_type", "app|identifier", "app|name", "app|register_listener", "app|remove_listener",
    "app|shell_version", "app|supports_multiple_windows", "app|version",
    // event (4)
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    // image (5)
    "image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size",
    // menu (22)
    "menu|append", "menu|create_default", "menu|get", "menu|insert", "menu|is_checked",
    "menu|is_enabled", "menu|items", "menu|new", "menu|popup", "menu|prepend", "menu|remove",
    "menu|remove_at", "menu|set_accelerator", "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp", "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp", "menu|set_checked", "menu|set_enabled", "menu|set_icon",
    "menu|set_text", "menu|text",
    // path (8)
    "path|basename", "path|dirname", "path|extname", "path|is_absolute", "path|join",
    "path|normalize", "path|resolve", "path|resolve_directory",
    // resources (1)
    "resources|close",
    // tray (12)
    "tray|get_by_id", "tray|new", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
    "tray|set_icon_with_as_template", "tray|set_menu", "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path", "tray|set_title", "tray|set_tooltip", "tray|set_visible",
    // webview (4)
    "webview|get_all_webviews", "webview|internal_toggle_devtools", "webview|webview_position",
    "webview|webview_size",
    // window (28)
    "window|activity_name", "window|available_monitors", "window|current_monitor",
    "window|cursor_position", "window|get_all_windows", "window|inner_position",
    "window|inner_size", "window|internal_toggle_maximize", "window|is_always_on_top",
    "window|is_closable", "window|is_decorated", "window|is_enabled", "window|is_focused",
    "window|is_fullscreen", "window|is_maximizable", "window|is_maximized", "window|is_minimizable",
    "window|is_minimized", "window|is_resizable", "window|is_visible", "window|monitor_from_point",
    "window|outer_position", "window|outer_size", "window|primary_monitor", "window|scale_factor",
    "window|scene_identifier", "window|theme", "window|title",
});

}  // namespace

// Any '|' anywhere counts, so "a|" or "|b" are treated as shell commands and then fail the list
// check. A name with no '|' never reaches the list.
bool is_shell_command(std::string_view name) { return name.find('|') != std::string_view::npos; }

// The span views the static array, so it stays valid for the life of the program.
std::span<const std::string_view> allowed_shell_commands() { return kAllowed; }

std::optional<std::string> check_shell_command(std::string_view name, std::string_view window_label,
                                               bool own_content) {
  // A linear search that matches byte for byte, so "Window|title" is not found.
  const bool listed = std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
  // All three conditions must hold. A listed command from the main window is still refused when
  // the page is not the program's own content.
  if (listed && window_label == kMainWindow && own_content) return std::nullopt;
  // Example: "dialog|open" gives "Command dialog|open not allowed by ACL". The text does not say
  // which condition failed.
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace playvane::shell
