// The manifest's JSON form, copies and equality.
#include "playvane/core/manifest.h"

namespace playvane::core {

const json::Record<ChunkRef>& json_record(const ChunkRef*) {
  static const auto record = json::Record<ChunkRef>("ChunkRef")
                                 .required("hash", &ChunkRef::hash)
                                 .required("offset", &ChunkRef::offset)
                                 .required("size", &ChunkRef::size)
                                 .required("zsize", &ChunkRef::zsize);
  return record;
}

const json::Record<FileEntry>& json_record(const FileEntry*) {
  static const auto record = json::Record<FileEntry>("FileEntry")
                                 .required("path", &FileEntry::path)
                                 .required("size", &FileEntry::size)
                                 .required("hash", &FileEntry::hash)
                                 .optional("executable", &FileEntry::executable)
                                 .required("chunks", &FileEntry::chunks);
  return record;
}

const json::Record<Manifest>& json_record(const Manifest*) {
  static const auto record = json::Record<Manifest>("Manifest")
                                 .required("format", &Manifest::format)
                                 .required("game", &Manifest::game)
                                 .required("version", &Manifest::version)
                                 .nullable("launch", &Manifest::launch)
                                 .required("files", &Manifest::files);
  return record;
}

// The manifest is the largest record we write (hundreds of thousands of chunks), so it is
// written by hand in one pass rather than through the generic record writer.
void serialize_manifest(const Manifest& m, json::Writer& w) {
  w.begin_object();
  w.key("format");
  w.unsigned_int(m.format);
  w.key("game");
  w.string(m.game);
  w.key("version");
  w.string(m.version);
  if (m.launch) {
    w.key("launch");
    w.string(*m.launch);
  }
  w.key("files");
  w.begin_array();
  for (const auto& f : m.files) {
    w.begin_object();
    w.key("path");
    w.string(f.path);
    w.key("size");
    w.unsigned_int(f.size);
    w.key("hash");
    w.string(f.hash);
    w.key("executable");
    w.boolean(f.executable);
    w.key("chunks");
    w.begin_array();
    for (const auto& c : f.chunks) {
      w.begin_object();
      w.key("hash");
      w.string(c.hash);
      w.key("offset");
      w.unsigned_int(c.offset);
      w.key("size");
      w.unsigned_int(c.size);
      w.key("zsize");
      w.unsigned_int(c.zsize);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string manifest_to_json(const Manifest& manifest) {
  json::Writer w;
  std::size_t chunks = 0;
  for (const auto& f : manifest.files) chunks += f.chunks.size();
  w.reserve(256 + manifest.files.size() * 200 + chunks * 130);
  serialize_manifest(manifest, w);
  return w.take();
}

bool manifest_from_json(json::Reader& reader, Manifest& out) {
  return json::Codec<Manifest>::read(reader, out);
}

Result<Manifest, json::Error> parse_manifest(std::string_view text) { return json::parse<Manifest>(text); }

Manifest clone_manifest(const Manifest& manifest) { return manifest; }
std::vector<FileEntry> clone_file_entries(const std::vector<FileEntry>& files) { return files; }
FileEntry clone_file_entry(const FileEntry& entry) { return entry; }

bool manifest_equals(const Manifest& a, const Manifest& b) { return a == b; }
bool file_entries_equal(const std::vector<FileEntry>& a, const std::vector<FileEntry>& b) { return a == b; }

}  // namespace playvane::core
