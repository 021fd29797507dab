// The arguments of one page call and the reader that takes them out one key at a time, with the
// dispatcher's texts for what is missing or of the wrong kind.
//
// Values are never coerced: a number where text is expected is refused, and so is a string where a
// boolean is expected. null counts as absent for optional kinds and as the wrong type otherwise.
//
// Threading: plain values; a reader belongs to the thread that runs the command.
#pragma once

#include <cstdint>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "playvane/core/result.h"
#include "playvane/engine/settings.h"

namespace playvane::app {

// What the page sent: normally a JSON object of named arguments; the bridge may also deliver raw
// bytes, which hold no keys at all.
class CommandArgs {
 public:
  // Arguments as JSON text. A text that is not a JSON object (an array, a number, broken JSON)
  // holds no keys. A key given twice keeps its last value.
  static CommandArgs from_json(std::string_view text);
  // A bytes payload: every read fails with the bytes text.
  static CommandArgs from_bytes();

  bool is_bytes() const { return bytes_; }
  // The raw JSON text of the value under `key`, or none when the key is absent.
  std::optional<std::string_view> raw(std::string_view key) const;

 private:
  bool bytes_ = false;
  std::map<std::string, std::string, std::less<>> values_;
};

// Reads one argument per call. Every failure is the whole argument-error text
// "invalid args `{key}` for command `{command}`: {reader text}".
class ArgReader {
 public:
  ArgReader(std::string_view command, const CommandArgs& args) : command_(command), args_(args) {}

  Result<std::string, std::string> text(std::string_view key) const;
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  Result<bool, std::string> boolean(std::string_view key) const;
  Result<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  Result<std::optional<std::uint64_t>, std::string> optional_number(std::string_view key) const;
  // Any JSON value but null, as its compact JSON text.
  Result<std::optional<std::string>, std::string> optional_json(std::string_view key) const;
  // The settings record: an object with the settings keys (absent keys take default_settings) or
  // an array of at most four values in key order.
  Result<engine::Settings, std::string> settings(std::string_view key) const;

 private:
  // The raw value, or the missing-key / bytes error; none for an absent optional key.
  Result<std::optional<std::string_view>, std::string> lookup(std::string_view key, bool required) const;
  // The value under `key` read with `read` (a strict JSON reader call for its kind); none for an
  // absent optional key or an optional null.
  template <class T, class Read>
  Result<std::optional<T>, std::string> value(std::string_view key, bool required, Read read) const;
  std::string invalid(std::string_view key, std::string_view reader_text) const;

  std::string command_;
  const CommandArgs& args_;
};

}  // namespace playvane::app
