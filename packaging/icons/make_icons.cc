// Writes the packaging icon set into a folder: 32x32.png, 128x128.png, 128x128@2x.png, icon.icns
// and icon.ico. Every image is the window's own icon (draw_window_icon) drawn at its size, so the
// 32 x 32 file holds exactly the window icon's pixels and the larger ones its shapes, scaled.
//
//   make_icons OUTPUT_FOLDER
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "window_icon.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

struct Image {
  int size;
  Bytes png;
};

cairo_status_t append_bytes(void* out, const unsigned char* data, unsigned int length) {
  static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// The picture as PNG bytes at `size` x `size`; empty on failure.
Bytes draw_png(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, static_cast<double>(size) / playvane::shell::kIconSize,
              static_cast<double>(size) / playvane::shell::kIconSize);
  playvane::shell::draw_window_icon(cr);
  const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  Bytes png;
  if (!drawn || cairo_surface_write_to_png_stream(surface, append_bytes, &png) != CAIRO_STATUS_SUCCESS) png.clear();
  cairo_surface_destroy(surface);
  return png;
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void put_le(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Apple icon image: "icns", the file length, then one (type, length, PNG) element per image.
Bytes icns(const std::vector<std::pair<std::string, const Bytes*>>& elements) {
  Bytes body;
  for (const auto& [type, png] : elements) {
    body.insert(body.end(), type.begin(), type.end());
    put_be32(body, static_cast<std::uint32_t>(8 + png->size()));
    body.insert(body.end(), png->begin(), png->end());
  }
  Bytes out = {'i', 'c', 'n', 's'};
  put_be32(out, static_cast<std::uint32_t>(8 + body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Windows icon: the directory (one 16-byte entry per image), then the images as PNG.
Bytes ico(const std::vector<const Image*>& images) {
  Bytes out;
  put_le(out, 0, 2);  // reserved
  put_le(out, 1, 2);  // an icon, not a cursor
  put_le(out, static_cast<std::uint32_t>(images.size()), 2);
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const Image* image : images) {
    put_le(out, image->size >= 256 ? 0 : image->size, 1);  // 0 stands for 256
    put_le(out, image->size >= 256 ? 0 : image->size, 1);
    put_le(out, 0, 1);   // no palette
    put_le(out, 0, 1);   // reserved
    put_le(out, 1, 2);   // colour planes
    put_le(out, 32, 2);  // bits a pixel
    put_le(out, static_cast<std::uint32_t>(image->png.size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(image->png.size());
  }
  for (const Image* image : images) out.insert(out.end(), image->png.begin(), image->png.end());
  return out;
}

bool write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons OUTPUT_FOLDER\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "make_icons: cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  const Image small{32, draw_png(32)};
  const Image large{128, draw_png(128)};
  const Image double_density{256, draw_png(256)};
  for (const Image* image : {&small, &large, &double_density}) {
    if (image->png.empty()) {
      std::fprintf(stderr, "make_icons: cannot draw the %d x %d icon\n", image->size, image->size);
      return 1;
    }
  }
  // icp5: 32 x 32; ic07: 128 x 128; ic13: 128 x 128 at double density; ic08: 256 x 256.
  const bool written = write_file(folder / "32x32.png", small.png) && write_file(folder / "128x128.png", large.png) &&
                       write_file(folder / "128x128@2x.png", double_density.png) &&
                       write_file(folder / "icon.icns", icns({{"icp5", &small.png},
                                                              {"ic07", &large.png},
                                                              {"ic13", &double_density.png},
                                                              {"ic08", &double_density.png}})) &&
                       write_file(folder / "icon.ico", ico({&small, &large, &double_density}));
  return written ? 0 : 1;
}
