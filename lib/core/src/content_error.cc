/*
 * Builds ContentError values, one named constructor per kind, each filling only the fields that
 * kind's text uses. Errors are shown in two ways: text() for user messages, and debug() for a
 * structured form where every string goes through quoted(), so control and hidden characters stay
 * visible.
 */
#include "playvane/core/content_error.h"

#include "playvane/core/text.h"

namespace playvane::core {

ContentError ContentError::invalid_manifest(std::string message) {
  ContentError e;
  e.kind = Kind::InvalidManifest;
  e.message = std::move(message);
  return e;
}

ContentError ContentError::hash_mismatch(std::string expected, std::string actual) {
  ContentError e;
  e.kind = Kind::HashMismatch;
  e.expected = std::move(expected);
  e.actual = std::move(actual);
  return e;
}

ContentError ContentError::decompress(std::string message) {
  ContentError e;
  e.kind = Kind::Decompress;
  e.message = std::move(message);
  return e;
}

ContentError ContentError::from_json(json::Error error) {
  ContentError e;
  e.kind = Kind::Json;
  e.json = std::move(error);
  return e;
}

std::string ContentError::text() const {
  switch (kind) {
    case Kind::InvalidManifest: return "invalid manifest: " + message;
    case Kind::HashMismatch: return "hash mismatch: expected " + expected + ", got " + actual;
    case Kind::Decompress: return "decompression failed: " + message;
    case Kind::Json: return "json: " + json.text();
  }
  // Reached only for a kind value outside the enumerators, which gives empty text.
  return {};
}

std::string ContentError::debug() const {
  switch (kind) {
    case Kind::InvalidManifest: return "InvalidManifest(" + quoted(message) + ")";
    case Kind::HashMismatch:
      return "HashMismatch { expected: " + quoted(expected) + ", actual: " + quoted(actual) + " }";
    case Kind::Decompress: return "Decompress(" + quoted(message) + ")";
    case Kind::Json: return "Json(" + quoted(json.text()) + ")";
  }
  return {};
}

// Two errors are equal when their kind and rendered text match, so fields that text() leaves out
// do not count.
bool operator==(const ContentError& a, const ContentError& b) {
  return a.kind == b.kind && a.text() == b.text();
}

}  // namespace playvane::core
