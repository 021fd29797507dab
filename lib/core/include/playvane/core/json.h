// The one strict JSON reader and writer of every Playvane record.
//
// Records are declared once (json::Record) and read by one rule set:
//  - a record is an object whose members may come in any order; unknown members are skipped;
//  - a member given twice fails with "duplicate field `x`", a required one that is missing with
//    "missing field `x`";
//  - a record may also be an array of its member values in declared order; members with a default
//    may be left off at its end; an array that ends early fails with
//    "invalid length N, expected struct X with K elements", N the place of the first missing
//    member without a default (the number of elements given, unless a default came first);
//  - integers must fit the field's width: no sign, fraction or exponent;
//  - null is accepted only by std::optional members;
//  - a wrong JSON type fails with "invalid type: <what was found>, expected <what was wanted>";
//  - every error carries " at line L column C" (both from 1).
//
// Errors are sticky values: the first one recorded wins and every later read is a no-op, so
// callers check Reader::failed() (or the bool a read returns) without exceptions.
//
// Threading: a Reader or Writer belongs to one thread; Record declarations are immutable once
// built and may be shared.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "playvane/core/result.h"

namespace playvane::json {

struct Error {
  std::string message;
  std::size_t line = 0;    // 0: position unknown
  std::size_t column = 0;

  // The message followed by " at line L column C" when the position is known.
  std::string text() const;
};

class Reader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };

  explicit Reader(std::string_view input);

  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }
  // Records an error at the current position (the first error wins). Always returns false.
  bool fail(std::string message);

  // The kind of the next value, after skipping white space.
  Kind peek();

  // Typed reads. Each returns false (and records the error) when the value is of another type.
  // `expected` names what the caller wanted, for the "invalid type" message.
  bool read_null_if_present();  // consumes a null and returns true when one is next
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::string_view expected);
  bool read_double(double& out);

  // Arrays: begin_array, then while (next_element()) { read one value }.
  bool begin_array(std::string_view expected);
  bool next_element();
  // Objects: begin_object, then while (next_key(key)) { read one value }.
  bool begin_object(std::string_view expected);
  bool next_key(std::string& key);

  bool skip_value();
  // The exact text of the next value, for handing a free-form value to another JSON library.
  bool raw_value(std::string_view& out);

  // After a whole document: only space, tab, line feed and carriage return may follow.
  bool finish();

  // Records "invalid type: <found>, expected <expected>" for the value that comes next.
  bool invalid_type(std::string_view expected);

 private:
  struct Frame {
    bool first = true;
  };

  void skip_ws();
  bool open(Kind kind, std::string_view expected);
  bool next_item(char close);
  bool syntax_error();
  bool parse_string(std::string* out);
  bool scan_number(std::string_view& text, bool& is_integer, bool& negative);
  bool scan_integer(std::string_view expected, std::string_view& text, bool& negative);
  bool out_of_range(std::string_view text, std::string_view expected);
  bool enter();
  std::string describe_next();
  bool fail_at(std::size_t pos, std::string message);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::optional<Error> error_;
};

class Writer {
 public:
  enum class Style { Compact, Pretty };  // Pretty: two-space indent, no final newline

  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  void boolean(bool v);
  void null();
  void number(double v);
  // A value that is already JSON text (compact), written as it is.
  void raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void before_value();
  void newline_indent();
  void open_container(char bracket);
  void close_container(char bracket);

  Style style_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

// Writes s as a JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case
// hex); DEL and every non-ASCII byte as they are; '/' unescaped.
void write_escaped(std::string& out, std::string_view s);

// ---- Codecs: how one C++ type is read and written -----------------------------------------

template <class T, class Enable = void>
struct Codec;

template <class T>
class Record;

// A type declares its record through an ADL-found function:
//   const json::Record<Foo>& json_record(const Foo*);
template <class T>
concept HasRecord = requires(const T* p) {
  { json_record(p) };
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& v) { return r.read_unsigned(v, UINT64_MAX, "u64"); }
  static void write(Writer& w, std::uint64_t v) { w.unsigned_int(v); }
};

template <>
struct Codec<std::uint32_t> {
  static bool read(Reader& r, std::uint32_t& v) {
    std::uint64_t x = 0;
    if (!r.read_unsigned(x, UINT32_MAX, "u32")) return false;
    v = static_cast<std::uint32_t>(x);
    return true;
  }
  static void write(Writer& w, std::uint32_t v) { w.unsigned_int(v); }
};

template <>
struct Codec<std::int64_t> {
  static bool read(Reader& r, std::int64_t& v) { return r.read_signed(v, "i64"); }
  static void write(Writer& w, std::int64_t v) { w.signed_int(v); }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) { return r.read_double(v); }
  static void write(Writer& w, double v) { w.number(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v) {
    if (r.read_null_if_present()) {
      v.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(r, inner)) return false;
    v = std::move(inner);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& v) {
    v.clear();
    if (!r.begin_array("a sequence")) return false;
    while (r.next_element()) {
      v.emplace_back();
      if (!Codec<T>::read(r, v.back())) return false;
    }
    return !r.failed();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) Codec<T>::write(w, x);
    w.end_array();
  }
};

// Maps are held ordered by key; a key given twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& r, std::map<std::string, T>& v) {
    v.clear();
    if (!r.begin_object("a map")) return false;
    std::string key;
    while (r.next_key(key)) {
      T value{};
      if (!Codec<T>::read(r, value)) return false;
      v.insert_or_assign(key, std::move(value));
    }
    return !r.failed();
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(k);
      Codec<T>::write(w, x);
    }
    w.end_object();
  }
};

template <HasRecord T>
struct Codec<T> {
  static bool read(Reader& r, T& v) { return json_record(static_cast<const T*>(nullptr)).read(r, v); }
  static void write(Writer& w, const T& v) { json_record(static_cast<const T*>(nullptr)).write(w, v); }
};

// ---- Records --------------------------------------------------------------------------------

template <class T>
class Record {
 public:
  // `name` is the record's name as errors show it: "Manifest" gives "struct Manifest".
  explicit Record(std::string_view name)
      : expected_("struct " + std::string(name)) {}

  // A member that must be present.
  template <class M>
  Record&& required(std::string_view key, M T::*member) && {
    add(key, member, Presence::Required);
    return std::move(*this);
  }
  // A member that keeps the record's default when absent (std::optional: none), and may be left
  // off at the end of the array form. An empty std::optional is not written.
  template <class M>
  Record&& optional(std::string_view key, M T::*member) && {
    add(key, member, Presence::Optional);
    return std::move(*this);
  }
  // A std::optional member that reads as none when absent from the object form, but holds a
  // place in the array form like a required one. Not written when empty.
  template <class M>
  Record&& nullable(std::string_view key, std::optional<M> T::*member) && {
    add(key, member, Presence::Nullable);
    return std::move(*this);
  }

  bool read(Reader& r, T& out) const {
    switch (r.peek()) {
      case Reader::Kind::Object: return read_object(r, out);
      case Reader::Kind::Array: return read_array(r, out);
      default: return r.invalid_type(expected_);
    }
  }

  void write(Writer& w, const T& v) const {
    w.begin_object();
    for (const auto& f : fields_) {
      if (f.is_absent && f.is_absent(v)) continue;
      w.key(f.key);
      f.write(w, v);
    }
    w.end_object();
  }

 private:
  enum class Presence { Required, Optional, Nullable };
  struct Field {
    std::string key;
    Presence presence;
    std::function<bool(Reader&, T&)> read;
    std::function<void(Writer&, const T&)> write;
    std::function<bool(const T&)> is_absent;  // set for std::optional members
  };

  template <class M>
  void add(std::string_view key, M T::*member, Presence presence) {
    assert(fields_.size() < 64);
    Field f;
    f.key = std::string(key);
    f.presence = presence;
    f.read = [member](Reader& r, T& v) { return Codec<M>::read(r, v.*member); };
    f.write = [member](Writer& w, const T& v) { Codec<M>::write(w, v.*member); };
    if constexpr (is_optional<M>::value) {
      f.is_absent = [member](const T& v) { return !(v.*member).has_value(); };
    }
    fields_.push_back(std::move(f));
  }

  template <class M>
  struct is_optional : std::false_type {};
  template <class M>
  struct is_optional<std::optional<M>> : std::true_type {};

  bool read_object(Reader& r, T& out) const {
    if (!r.begin_object(expected_)) return false;
    std::uint64_t seen = 0;  // one bit per member; records have far fewer than 64
    std::string key;
    while (r.next_key(key)) {
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].key != key) ++i;
      if (i == fields_.size()) {
        if (!r.skip_value()) return false;
        continue;
      }
      if (seen & (std::uint64_t{1} << i)) return r.fail("duplicate field `" + key + "`");
      seen |= std::uint64_t{1} << i;
      if (!fields_[i].read(r, out)) return false;
    }
    if (r.failed()) return false;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && fields_[i].presence == Presence::Required)
        return r.fail("missing field `" + fields_[i].key + "`");
    }
    return true;
  }

  bool read_array(Reader& r, T& out) const {
    if (!r.begin_array(expected_)) return false;
    std::size_t i = 0;
    for (; i < fields_.size(); ++i) {
      if (!r.next_element()) break;
      if (!fields_[i].read(r, out)) return false;
    }
    if (r.failed()) return false;
    if (i < fields_.size()) {
      // Members with a default keep it; the length named is the place of the first member that
      // had to be there, which is the number of elements given unless a default came before it.
      for (std::size_t j = i; j < fields_.size(); ++j) {
        if (fields_[j].presence != Presence::Optional)
          return r.fail("invalid length " + std::to_string(j) + ", expected " + expected_ +
                        " with " + std::to_string(fields_.size()) + " elements");
      }
      return true;
    }
    // Every member was read: the array must end here.
    if (r.next_element()) return r.fail("trailing characters");
    return !r.failed();
  }

  std::string expected_;
  std::vector<Field> fields_;
};

// ---- Whole documents ------------------------------------------------------------------------

// Reads one value of T that must be the whole text (white space may follow).
template <class T>
Result<T, Error> parse(std::string_view text) {
  Reader r(text);
  T value{};
  if (!Codec<T>::read(r, value) || !r.finish()) return fail(r.error());
  return value;
}

template <class T>
std::string to_json(const T& value, Writer::Style style = Writer::Style::Compact) {
  Writer w(style);
  Codec<T>::write(w, value);
  return w.take();
}

}  // namespace playvane::json
