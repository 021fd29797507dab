// The program in its real window while the drive of its own library does not answer: the player
// moved `library` out of the data folder onto another drive and left a symbolic link behind, and at
// the start that drive is silent (a share out of reach, a sleeping disk). Here the drive is an exFAT
// image whose FUSE driver is stopped, so every call there waits until it goes on. The window must
// show all the same, within a bound; the drive answers again however the test ends.
//
// The drive needs the namespace of testing/in_own_mount_namespace.sh (ctest runs this there);
// elsewhere the test skips. The screenshot program_linked_library_settings.png is kept next to
// this test's binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "playvane/testing/image_drive.h"
#include "playvane/testing/temp_dir.h"
#include "program_window.h"

namespace playvane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using playvane::testing::ImageDrive;

// From the program's start to its page showing its first snapshot, the drive silent throughout.
// A loaded sanitizer build comes up in well under half of this; a start that waits on the drive
// never comes up while it is silent.
constexpr std::chrono::seconds kWindowBound{90};

// What the page's settings say of a library without library.json: its drive is there, but no
// library of Playvane's is. The launcher writes nothing through a link to claim the folder.
constexpr const char* kNotALibrary = "Not found. Is its drive connected?";

// The page has a snapshot: the sidebar's account row is drawn from the first one on.
constexpr const char* kFirstSnapshot = "return document.querySelector('.account-row') ? true : null;";

// The driver goes on when this goes. Declared after the window, so that whichever way the test
// ends the program's calls on the drive come back before the window and its program are ended.
struct DriveAnswersAgain {
  std::unique_ptr<ImageDrive::StoppedDriver>& stopped;
  ~DriveAnswersAgain() { stopped.reset(); }
};

// The meta line of the settings' row for the library at a path ending in `path_end`, once `done`
// (a script expression over `meta`) holds; else null.
std::string library_meta_script(const std::string& path_end, const std::string& done) {
  return "const row = Array.from(document.querySelectorAll('.settings-view .library-row')).find("
         "  (r) => (r.querySelector('.path')?.textContent.trim() ?? '').endsWith(" + json(path_end).dump() + "));"
         "const meta = row?.querySelector('.meta')?.textContent.trim() ?? null;"
         "return meta !== null && (" + done + ") ? meta : null;";
}

TEST(LinkedLibraryWindow, ShowsWhileTheDriveOfTheLinkedOwnLibraryDoesNotAnswer) {
  // The drive lives outside the program's home: only the link is in its data folder.
  const playvane::testing::TempDir outside;
  const fs::path drive_folder = outside / "drive";
  fs::create_directories(drive_folder);
  ImageDrive drive(drive_folder, ImageDrive::Format::Exfat, 64u << 20, ImageDrive::KernelCache::Off,
                   outside / "drive.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  // The library the player moved there, as a folder with no library.json yet.
  const fs::path moved = drive_folder / "library";
  fs::create_directories(moved);

  std::unique_ptr<ImageDrive::StoppedDriver> stopped;
  auto started = std::chrono::steady_clock::now();
  ProgramWindow::Options options;
  options.before_start = [&](const fs::path& home) -> std::string {
    const fs::path data = home / "data" / "app.playvane.launcher";
    std::error_code ec;
    fs::create_directories(data, ec);
    if (!ec) fs::create_directory_symlink(moved, data / "library", ec);
    if (ec) return "cannot link " + (data / "library").string() + ": " + ec.message();
    stopped.reset(new ImageDrive::StoppedDriver(drive.stop_driver()));
    if (!stopped->stopped()) return "the drive's driver did not stop: " + drive.driver_report();
    started = std::chrono::steady_clock::now();
    return {};
  };
  options.start_wait = kWindowBound;
  options.ready_script = kFirstSnapshot;
  ProgramWindow w(options);
  const DriveAnswersAgain answers_again{stopped};
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(w.failure(), "") << "the window did not show its first snapshot within " << kWindowBound.count()
                             << " s (waited " << waited.count() << " s) while the drive of "
                             << "<data>/library did not answer\n"
                             << drive.driver_report();
  // Still silent: the window came up without it.
  ASSERT_TRUE(stopped->stopped());

  // The drive answers again: the settings show the folder there as no library of Playvane's, and
  // nothing was written through the link.
  stopped.reset();
  ASSERT_TRUE(w.click("//button[contains(@class,'nav-row') and normalize-space(.)='Settings']"));
  const std::string own = "/app.playvane.launcher/library";
  const json meta = w.wait_for(library_meta_script(own, "meta === " + json(kNotALibrary).dump()));
  EXPECT_EQ(meta, kNotALibrary) << "the settings show: "
                                << w.wait_for(library_meta_script(own, "true"), std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(moved / "library.json"));
  w.screenshot("program_linked_library_settings.png");
}

}  // namespace
}  // namespace playvane::app::testing
