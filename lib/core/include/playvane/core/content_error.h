// The content core's error value.
#pragma once

#include <string>

#include "playvane/core/json.h"

namespace playvane::core {

struct ContentError {
  enum class Kind { InvalidManifest, HashMismatch, Decompress, Json };

  Kind kind = Kind::InvalidManifest;
  std::string message;   // InvalidManifest, Decompress
  std::string expected;  // HashMismatch: the hash that was asked for
  std::string actual;    // HashMismatch: the hash of the bytes produced
  json::Error json;      // Json

  static ContentError invalid_manifest(std::string message);
  static ContentError hash_mismatch(std::string expected, std::string actual);
  static ContentError decompress(std::string message);
  static ContentError from_json(json::Error error);

  // "invalid manifest: …", "hash mismatch: expected …, got …", "decompression failed: …",
  // "json: …".
  std::string text() const;
  // The variant's name followed by its fields, for diagnostics.
  std::string debug() const;

  friend bool operator==(const ContentError&, const ContentError&);
};

}  // namespace playvane::core
