/*
 * Parses a page call's JSON arguments into a map from key to raw JSON text, then reads typed
 * values from it on request. from_json keeps each member's text unparsed. ArgReader looks up a
 * key, refusing a bytes payload or a missing required key, and runs a strict codec for the
 * requested kind over that text. Any failure during from_json leaves the map empty rather than
 * partial. Every read error is wrapped in one message that names the key and the command.
 */
#include "command_args.h"

#include <nlohmann/json.hpp>

#include "playvane/core/json.h"

namespace playvane::app {

CommandArgs CommandArgs::from_json(std::string_view text) {
  CommandArgs args;
  json::Reader reader(text);
  if (reader.peek() != json::Reader::Kind::Object || !reader.begin_object("arguments")) return args;
  std::map<std::string, std::string, std::less<>> values;
  std::string key;
  while (reader.next_key(key)) {
    std::string_view raw;
    // An unreadable value returns args with no keys at all, not the keys read so far, because
    // values is moved in only at the end.
    if (!reader.raw_value(raw)) return args;
    // Assignment overwrites an earlier entry, so {"a":1,"a":2} keeps 2.
    values[key] = std::string(raw);
  }
  // A reader failure or a failing finish also yields args with no keys.
  if (reader.failed() || !reader.finish()) return args;
  args.values_ = std::move(values);
  return args;
}

CommandArgs CommandArgs::from_bytes() {
  CommandArgs args;
  args.bytes_ = true;
  return args;
}

std::optional<std::string_view> CommandArgs::raw(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string ArgReader::invalid(std::string_view key, std::string_view reader_text) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reader_text);
}

Result<std::optional<std::string_view>, std::string> ArgReader::lookup(std::string_view key, bool required) const {
  // The bytes check comes before the lookup, so every read of a bytes payload fails, optional
  // kinds included.
  if (args_.is_bytes()) {
    return fail(invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  }
  auto raw = args_.raw(key);
  // An absent optional key is a success holding none.
  if (!raw && required) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  return raw;
}

namespace {

bool is_null(std::string_view raw) { return raw == "null"; }

// A required argument's value: lookup refuses the absent key, so a success always holds one.
template <class T>
Result<T, std::string> present(Result<std::optional<T>, std::string> read) {
  if (!read) return fail(std::move(read).error());
  return std::move(**read);
}

}  // namespace

// The strict reader's message (without the position, which means nothing to the page) is the
// reader text.
template <class T, class Read>
Result<std::optional<T>, std::string> ArgReader::value(std::string_view key, bool required, Read read) const {
  auto raw = lookup(key, required);
  if (!raw) return fail(std::move(raw).error());
  // A required null is not skipped here. It goes to the codec, which refuses it as the wrong type,
  // so {"url": null} fails text() while optional_text() returns none.
  if (!*raw || (!required && is_null(**raw))) return std::optional<T>();
  json::Reader reader(**raw);
  T out{};
  // The message is the strict reader's error text, without its position.
  if (!read(reader, out)) return fail(invalid(key, reader.error().message));
  return std::optional<T>(std::move(out));
}

Result<std::string, std::string> ArgReader::text(std::string_view key) const {
  return present(value<std::string>(key, true, json::Codec<std::string>::read));
}

Result<std::optional<std::string>, std::string> ArgReader::optional_text(std::string_view key) const {
  return value<std::string>(key, false, json::Codec<std::string>::read);
}

Result<bool, std::string> ArgReader::boolean(std::string_view key) const {
  return present(value<bool>(key, true, json::Codec<bool>::read));
}

Result<std::optional<bool>, std::string> ArgReader::optional_boolean(std::string_view key) const {
  return value<bool>(key, false, json::Codec<bool>::read);
}

Result<std::optional<std::uint64_t>, std::string> ArgReader::optional_number(std::string_view key) const {
  return value<std::uint64_t>(key, false, json::Codec<std::uint64_t>::read);
}

Result<std::optional<std::string>, std::string> ArgReader::optional_json(std::string_view key) const {
  auto raw = lookup(key, false);
  if (!raw) return fail(std::move(raw).error());
  if (!*raw || is_null(**raw)) return std::optional<std::string>();
  // The value was taken whole out of a well-formed document; written again compactly.
  auto parsed = nlohmann::json::parse(**raw, nullptr, false);
  if (parsed.is_discarded()) return fail(invalid(key, "expected value"));
  return std::optional<std::string>(parsed.dump());
}

// engine::read_settings is the reader, so it decides the object and array forms accepted for this
// key.
Result<engine::Settings, std::string> ArgReader::settings(std::string_view key) const {
  return present(value<engine::Settings>(key, true, engine::read_settings));
}

}  // namespace playvane::app
