// The .deb a user installs, made by CPack from this build tree and unpacked with `dpkg-deb -x` into
// a clean folder (PACKAGE_ROOT): what it holds, what it depends on, its desktop entry and icons,
// and the unpacked program started under a private X server until its window shows the fake
// service's games. The package is made once for the whole run (main below).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "playvane/shell/gobject_ptr.h"
#include "playvane/testing/temp_dir.h"
#include "program_window.h"
#include "support/process_group.h"
#include "support/x_server.h"
#include "window_icon.h"

namespace playvane::packaging {
namespace {

namespace fs = std::filesystem;
using playvane::testing::run_command;
using playvane::testing::shell_quote;

const fs::path kRoot = PACKAGE_ROOT;
const fs::path kProgram = kRoot / "usr/bin/playvane";
const fs::path kDesktopEntry = kRoot / "usr/share/applications/app.playvane.launcher.desktop";
const fs::path kHicolor = kRoot / "usr/share/icons/hicolor";
const std::string kIconName = "app.playvane.launcher";

// The made package, or why there is none.
struct Made {
  fs::path deb;
  std::string failure;
};
Made made;

std::string run(const std::string& command, int& code) { return run_command(command + " 2>&1", code); }

// cpack into PACKAGE_OUT, then dpkg-deb -x into a fresh PACKAGE_ROOT.
Made make_package() {
  std::error_code ec;
  fs::remove_all(PACKAGE_OUT, ec);
  fs::remove_all(kRoot, ec);
  int code = 0;
  const std::string log =
      run("cpack --config " + shell_quote(CPACK_CONFIG) + " -B " + shell_quote(PACKAGE_OUT), code);
  if (code != 0) return {{}, "cpack failed:\n" + log};
  std::vector<fs::path> debs;
  for (const auto& entry : fs::directory_iterator(PACKAGE_OUT, ec)) {
    if (entry.path().extension() == ".deb") debs.push_back(entry.path());
  }
  if (debs.size() != 1) return {{}, "cpack made " + std::to_string(debs.size()) + " .deb files:\n" + log};
  const std::string out = run("dpkg-deb -x " + shell_quote(debs[0].string()) + " " + shell_quote(kRoot.string()), code);
  if (code != 0) return {{}, "dpkg-deb -x failed:\n" + out};
  return {debs[0], ""};
}

#define REQUIRE_PACKAGE() ASSERT_EQ(made.failure, "") << "no package"

std::string field(const std::string& name) {
  int code = 0;
  std::string value = run_command("dpkg-deb -f " + shell_quote(made.deb.string()) + " " + name, code);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return code == 0 ? value : "";
}

// The package names a Depends field lists (alternatives included), without versions.
std::set<std::string> dependency_names(const std::string& depends) {
  std::set<std::string> names;
  std::string item;
  std::istringstream in(depends);
  while (std::getline(in, item, ',')) {
    std::istringstream alternatives(item);
    std::string alternative;
    while (std::getline(alternatives, alternative, '|')) {
      std::istringstream words(alternative);
      std::string name;
      if (words >> name) names.insert(name.substr(0, name.find(':')));
    }
  }
  return names;
}

// The Debian packages that hold these files (one dpkg -S for all: each run reads the whole
// database); a file no package holds is left out.
std::map<fs::path, std::string> owners_of(const std::vector<fs::path>& files) {
  std::map<std::string, fs::path> asked;  // a path dpkg may know -> the file
  for (const fs::path& file : files) {
    for (const std::string& p : {file.string(), fs::weakly_canonical(file).string()}) {
      asked[p] = file;
      // Merged /usr: dpkg knows a library under the folder its package put it in.
      if (p.starts_with("/usr/lib/")) asked[p.substr(4)] = file;
      if (p.starts_with("/lib/")) asked["/usr" + p] = file;
    }
  }
  std::string command = "dpkg -S";
  for (const auto& [p, file] : asked) command += " " + shell_quote(p);
  int code = 0;
  std::istringstream lines(run_command(command + " 2>/dev/null", code));
  std::map<fs::path, std::string> owners;
  std::string line;
  while (std::getline(lines, line)) {  // "package[:arch][, package...]: /path"
    const auto colon_space = line.find(": /");
    if (colon_space == std::string::npos) continue;
    const auto it = asked.find(line.substr(colon_space + 2));
    if (it != asked.end()) owners[it->second] = line.substr(0, line.find_first_of(":,"));
  }
  return owners;
}

std::map<std::string, std::string> desktop_entry() {
  std::map<std::string, std::string> keys;
  std::ifstream in(kDesktopEntry);
  std::string line;
  while (std::getline(in, line)) {
    if (const auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// A decoded image: width, height and straight RGBA rows without padding.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The image box-averaged down to 32 x 32, colours weighted by alpha (as a screen shows them).
std::vector<double> premultiplied_32(const Rgba& image) {
  const int f = image.width / shell::kIconSize;
  std::vector<double> out(shell::kIconSize * shell::kIconSize * 4, 0.0);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 4)];
      double* o = &out[static_cast<std::size_t>(((y / f) * shell::kIconSize + x / f) * 4)];
      for (int c = 0; c < 3; ++c) o[c] += p[c] * p[3] / 255.0 / (f * f);
      o[3] += p[3] / static_cast<double>(f * f);
    }
  }
  return out;
}

Rgba from_pixbuf(GdkPixbuf* pixbuf) {
  Rgba image{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
  if (gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    ADD_FAILURE() << "an icon without alpha channel";
    return {};
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < image.height; ++y) {
    image.pixels.insert(image.pixels.end(), data + y * stride, data + y * stride + image.width * 4);
  }
  return image;
}

Rgba load(const fs::path& file) {
  GError* error = nullptr;
  shell::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_file(file.c_str(), &error));
  const shell::GPtr<GError, g_error_free> failed(error);
  if (!pixbuf) {
    ADD_FAILURE() << "cannot read " << file << ": " << (failed ? failed->message : "?");
    return {};
  }
  return from_pixbuf(pixbuf.get());
}

// PNG bytes decoded.
Rgba decode(const std::vector<std::uint8_t>& png) {
  shell::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  GError* error = nullptr;
  const bool read = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error) &&
                    gdk_pixbuf_loader_close(loader.get(), &error);
  const shell::GPtr<GError, g_error_free> failed(error);
  if (!read) {
    ADD_FAILURE() << "not a PNG: " << (failed ? failed->message : "?");
    return {};
  }
  return from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// The (type, data) elements of an Apple icon file; a length that does not add up fails the test.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> icns_elements(const std::vector<std::uint8_t>& file) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> elements;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 | std::uint32_t{file[at + 2]} << 8 |
           file[at + 3];
  };
  if (file.size() < 8 || std::string(file.begin(), file.begin() + 4) != "icns" || be32(4) != file.size()) {
    ADD_FAILURE() << "not an icns file of its stated length";
    return elements;
  }
  for (std::size_t at = 8; at < file.size();) {
    const std::uint32_t length = at + 8 <= file.size() ? be32(at + 4) : 0;
    if (length < 8 || at + length > file.size()) {
      ADD_FAILURE() << "an icns element overruns the file at " << at;
      return elements;
    }
    elements.emplace_back(std::string(file.begin() + at, file.begin() + at + 4),
                          std::vector<std::uint8_t>(file.begin() + at + 8, file.begin() + at + length));
    at += length;
  }
  return elements;
}

fs::path hicolor_png(int size) {
  return kHicolor / (size == 256 ? "256x256" : std::to_string(size) + "x" + std::to_string(size)) / "apps" /
         (kIconName + ".png");
}

Rgba window_icon_image() {
  const auto& pixels = shell::window_icon_pixels();
  return {shell::kIconSize, shell::kIconSize, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
}

TEST(Package, IsNamedAsTheReadmeSaysAndHoldsOnlyTheLauncher) {
  REQUIRE_PACKAGE();
  EXPECT_EQ(made.deb.filename(), PACKAGE_FILE_NAME);
  EXPECT_EQ(field("Package"), "playvane");
  EXPECT_EQ(field("Version"), PACKAGE_VERSION);
  EXPECT_EQ(field("Description").substr(0, 31), "desktop game launcher for Linux");
  EXPECT_EQ(field("Section"), "utils");
  EXPECT_EQ(field("Maintainer"), "Playvane developers <developers@playvane.app>");

  // No test program, fake service or static library: exactly these files.
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), kRoot).string());
  }
  EXPECT_EQ(files, (std::set<std::string>{
                       "usr/bin/playvane",
                       "usr/share/applications/app.playvane.launcher.desktop",
                       "usr/share/icons/hicolor/32x32/apps/app.playvane.launcher.png",
                       "usr/share/icons/hicolor/128x128/apps/app.playvane.launcher.png",
                       "usr/share/icons/hicolor/128x128@2/apps/app.playvane.launcher.png",
                       "usr/share/icons/hicolor/256x256/apps/app.playvane.launcher.png",
                       "usr/share/playvane/icons/icon.icns",
                       "usr/share/playvane/icons/icon.ico",
                       "usr/share/doc/playvane/copyright",
                       "usr/share/doc/playvane/changelog.gz",
                       "usr/share/man/man1/playvane.1.gz",
                   }));
  const auto perms = fs::status(kProgram).permissions();
  EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);
}

// Debian's own checker finds no error, nor any of the warnings the package once had.
TEST(Package, LintianFindsNoError) {
  REQUIRE_PACKAGE();
  // The sanitized build's program keeps its symbols on purpose; a release build's is stripped.
  const std::string suppress = PACKAGE_UNSTRIPPED ? " --suppress-tags unstripped-binary-or-object" : "";
  int code = 0;
  const std::string out =
      run("lintian --tag-display-limit 0 --fail-on none" + suppress + " " + shell_quote(made.deb.string()), code);
  ASSERT_EQ(code, 0) << "lintian did not run (scripts/install-deps.sh installs it):\n" << out;
  const std::set<std::string> mended = {"extended-description-line-too-long", "no-manual-page",
                                        "uses-dpkg-database-directly", "manpage-has-errors-from-man"};
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {  // "E: playvane: <tag> [<context>]"
    std::istringstream words(line);
    std::string severity, package, tag;
    words >> severity >> package >> tag;
    EXPECT_NE(severity, "E:") << line;
    EXPECT_FALSE(mended.contains(tag)) << line;
  }
  std::printf("lintian:\n%s", out.c_str());
}

// The changelog's newest entry is the package's version, and the copyright file names the
// project's licence in Debian's machine-readable form.
TEST(Package, ChangelogAndCopyrightAreDebiansForms) {
  REQUIRE_PACKAGE();
  const fs::path doc = kRoot / "usr/share/doc/playvane";
  int code = 0;
  const std::string version =
      run("dpkg-parsechangelog -S Version -l " + shell_quote((doc / "changelog.gz").string()), code);
  ASSERT_EQ(code, 0) << version;
  EXPECT_EQ(version, std::string(PACKAGE_VERSION) + "\n");

  // Its paragraphs: a Files paragraph gives a pattern's licence, a stand-alone License
  // paragraph its text.
  std::istringstream in(playvane::testing::read_bytes<std::string>(doc / "copyright"));
  std::vector<std::map<std::string, std::string>> paragraphs(1);
  std::string line, key;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else if (line[0] == ' ') {
      paragraphs.back()[key] += "\n" + line;
    } else if (const auto colon = line.find(": "); colon != std::string::npos) {
      key = line.substr(0, colon);
      paragraphs.back()[key] = line.substr(colon + 2);
    }
  }
  ASSERT_GE(paragraphs.size(), 2u);
  EXPECT_EQ(paragraphs[0]["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  std::map<std::string, std::string> licence_of;  // Files pattern -> licence
  std::set<std::string> licence_texts;
  for (auto& p : paragraphs) {
    if (p.contains("Files")) licence_of[p["Files"]] = p["License"];
    else if (p.contains("License")) licence_texts.insert(p["License"].substr(0, p["License"].find('\n')));
  }
  EXPECT_EQ(licence_of["*"], "Expat");
  for (const char* third_party : {"schibsted-grotesk", "blake3", "nlohmann", "svelte"}) {
    EXPECT_TRUE(std::any_of(licence_of.begin(), licence_of.end(),
                            [&](const auto& f) { return f.first.find(third_party) != std::string::npos; }))
        << third_party << " has no Files paragraph";
  }
  for (const auto& [files, licence] : licence_of) {
    std::istringstream names(licence);
    std::string name;
    while (names >> name) {
      if (name != "or" && name != "and") EXPECT_TRUE(licence_texts.contains(name)) << files << ": " << name;
    }
  }
}

TEST(Package, DependsOnThePackageOfEveryLibraryTheProgramLinks) {
  REQUIRE_PACKAGE();
  const std::set<std::string> depends = dependency_names(field("Depends"));
  int code = 0;
  const std::string dynamic = run("readelf -d " + shell_quote(kProgram.string()), code);
  ASSERT_EQ(code, 0) << dynamic;
  // The unpacked program finds its libraries in the system's folders, not in this build tree.
  EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;

  std::map<std::string, fs::path> resolved;  // NEEDED name -> file, as the loader finds it
  std::istringstream ldd(run("ldd " + shell_quote(kProgram.string()), code));
  ASSERT_EQ(code, 0);
  std::string line;
  while (std::getline(ldd, line)) {
    std::istringstream words(line);
    std::string name, arrow, path;
    if (words >> name >> arrow >> path && arrow == "=>") resolved[name] = path;
  }
  std::vector<std::string> needed;
  std::istringstream lines(dynamic);
  while (std::getline(lines, line)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const auto l = line.find('['), r = line.find(']');
    needed.push_back(line.substr(l + 1, r - l - 1));
  }
  std::vector<fs::path> files;
  for (const std::string& library : needed) {
    ASSERT_TRUE(resolved.contains(library)) << library << " is not found on this machine";
    files.push_back(resolved[library]);
  }
  const auto owners = owners_of(files);
  for (const std::string& library : needed) {
    ASSERT_TRUE(owners.contains(resolved[library])) << "no Debian package holds " << resolved[library];
    const std::string& package = owners.at(resolved[library]);
    EXPECT_TRUE(depends.contains(package)) << library << " comes with " << package << ", not a dependency: "
                                           << field("Depends");
  }
  EXPECT_GE(needed.size(), 5u) << dynamic;
  for (const char* expected : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libzstd1"}) {
    EXPECT_TRUE(depends.contains(expected)) << expected << " missing from " << field("Depends");
  }
}

TEST(Package, DesktopEntryIsValidAndNamesTheInstalledProgramAndIcon) {
  REQUIRE_PACKAGE();
  int code = 0;
  const std::string out = run("desktop-file-validate " + shell_quote(kDesktopEntry.string()), code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "");
  auto keys = desktop_entry();
  EXPECT_EQ(keys["Name"], "Playvane");
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Categories"], "Game;");
  EXPECT_EQ(fs::path(kRoot / "usr/bin" / keys["Exec"]), kProgram);
  EXPECT_EQ(keys["Icon"], kIconName);
  for (const char* size : {"32x32", "128x128", "128x128@2", "256x256"}) {
    EXPECT_TRUE(fs::is_regular_file(kHicolor / size / "apps" / (keys["Icon"] + ".png"))) << size;
  }
}

TEST(Package, EveryIconShowsTheWindowIcon) {
  REQUIRE_PACKAGE();
  const Rgba window = window_icon_image();
  const Rgba small = load(kHicolor / "32x32/apps" / (kIconName + ".png"));
  EXPECT_EQ(small.width, 32);
  EXPECT_EQ(small.pixels, window.pixels) << "the 32 x 32 icon is not the window icon";

  // The larger ones are the same shapes drawn larger: shrunk back, they match the window icon.
  const std::vector<double> expected = premultiplied_32(window);
  const std::map<std::string, int> sizes = {{"128x128", 128}, {"128x128@2", 256}, {"256x256", 256}};
  for (const auto& [folder, size] : sizes) {
    const Rgba image = load(kHicolor / folder / "apps" / (kIconName + ".png"));
    ASSERT_EQ(image.width, size) << folder;
    ASSERT_EQ(image.height, size) << folder;
    const std::vector<double> shrunk = premultiplied_32(image);
    double total = 0;
    for (std::size_t i = 0; i < shrunk.size(); ++i) total += std::abs(shrunk[i] - expected[i]);
    EXPECT_LT(total / static_cast<double>(shrunk.size()), 3.0) << folder << " shows another picture";
    // Transparent corners, cobalt inside.
    EXPECT_EQ(image.pixels[3], 0) << folder;
    const std::size_t inside = static_cast<std::size_t>(((size / 8) * size + size / 8) * 4);
    EXPECT_EQ((std::vector<int>{image.pixels[inside], image.pixels[inside + 1], image.pixels[inside + 2],
                                image.pixels[inside + 3]}),
              (std::vector<int>{0x2c, 0x3b, 0xea, 0xff}))
        << folder;
  }

  // The .ico holds the same images, as icotool reads them.
  const fs::path icons = kRoot / "usr/share/playvane/icons";
  playvane::testing::TempDir out;
  int code = 0;
  const std::string log = run("icotool -x -o " + shell_quote(out.path().string()) + " " +
                                  shell_quote((icons / "icon.ico").string()),
                              code);
  ASSERT_EQ(code, 0) << log;
  std::vector<int> ico_sizes;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    const Rgba image = load(entry.path());
    ico_sizes.push_back(image.width);
    EXPECT_EQ(image.pixels, load(hicolor_png(image.width)).pixels) << entry.path().filename();
  }
  std::sort(ico_sizes.begin(), ico_sizes.end());
  EXPECT_EQ(ico_sizes, (std::vector<int>{32, 128, 256}));

  // So does the .icns: icns2png reads its table; each element's PNG decodes to the same image.
  const std::string listing = run("icns2png -l " + shell_quote((icons / "icon.icns").string()), code);
  ASSERT_EQ(code, 0) << listing;
  EXPECT_NE(listing.find("4 elements total"), std::string::npos) << listing;
  const std::map<std::string, int> types = {{"icp5", 32}, {"ic07", 128}, {"ic13", 256}, {"ic08", 256}};
  const auto elements = icns_elements(playvane::testing::read_bytes<std::vector<std::uint8_t>>(icons / "icon.icns"));
  ASSERT_EQ(elements.size(), types.size());
  for (const auto& [type, png] : elements) {
    ASSERT_TRUE(types.contains(type)) << type;
    const Rgba image = decode(png);
    EXPECT_EQ(image.width, types.at(type)) << type;
    EXPECT_EQ(image.pixels, load(hicolor_png(image.width)).pixels) << type;
  }
}

// Started from the unpacked folder, the program names its window as the desktop entry expects.
TEST(Package, WindowClassIsTheDesktopEntrysStartupWMClass) {
  REQUIRE_PACKAGE();
  shell::testing::XServer x;
  ASSERT_NE(x.display(), "") << "Xvfb did not start";
  playvane::testing::TempDir home;
  auto env = shell::testing::program_env(x.display(), home.path());
  env["PLAYVANE_API"] = "http://127.0.0.1:9";  // nothing listens; the window comes up all the same
  env["PLAYVANE_LAUNCHER_UPDATE_URL"] = "";
  env["LSAN_OPTIONS"] = std::string("suppressions=") + LSAN_SUPPRESSIONS;
  shell::testing::ProcessGroup program({{kProgram.string()}, env, -1, (home.path() / "program.err").string()});

  std::string wm_class;
  // Generous: a sanitizer build starting its window and WebKit on a machine where every core is
  // busy; only a fault runs into it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (wm_class.empty() && std::chrono::steady_clock::now() < deadline) {
    int code = 0;
    const std::string out =
        run_command("xprop -display " + shell_quote(x.display()) + " -name Playvane WM_CLASS 2>/dev/null", code);
    if (code == 0 && out.find("WM_CLASS") != std::string::npos) wm_class = out;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(wm_class, "") << "no window named Playvane; the program's errors:\n"
                          << playvane::testing::read_bytes<std::string>(home.path() / "program.err");
  // WM_CLASS(STRING) = "<instance>", "<class>": the instance is also the window's Wayland app id.
  const auto q1 = wm_class.find('"'), q2 = wm_class.find('"', q1 + 1);
  ASSERT_NE(q2, std::string::npos) << wm_class;
  EXPECT_EQ(desktop_entry()["StartupWMClass"], wm_class.substr(q1 + 1, q2 - q1 - 1)) << wm_class;
}

// As the README says: PLAYVANE_API names the service; the unpacked program shows its games.
TEST(Package, UnpackedProgramShowsTheServicesGamesInItsWindow) {
  REQUIRE_PACKAGE();
  app::testing::ProgramWindow w({});
  ASSERT_EQ(w.failure(), "") << "the unpacked program's window did not show its page";
  EXPECT_EQ(w.session().command("GET", "/title"), "Playvane");
  EXPECT_EQ(w.wait_for("return document.querySelectorAll('.game-row').length;"), 2);
  w.screenshot("packaged_program.png");
}

}  // namespace
}  // namespace playvane::packaging

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  playvane::packaging::made = playvane::packaging::make_package();
  const int failed = RUN_ALL_TESTS();
  // The package and its unpacked files stay for a look only when something failed.
  if (failed == 0) {
    std::error_code ec;
    std::filesystem::remove_all(PACKAGE_OUT, ec);
    std::filesystem::remove_all(PACKAGE_ROOT, ec);
  }
  return failed;
}
