#pragma once
// Declarative MessagePack records for framed protocols. A message type
// describes itself once, and that one description gives its encoder, its
// decoder and its debug text:
//
//   struct Kill {
//     static constexpr std::string_view kName = "kill";     // tag value on the wire
//     static constexpr std::string_view kDisplay = "Kill";  // name in debug texts
//     std::string session_id;
//     static constexpr auto fields() { return std::make_tuple(codec::field("session_id", &Kill::session_id)); }
//   };
//
// A message is a map: the tag entry first ("method", "type", ...), then one
// entry per field in description order, in the shortest MessagePack forms.
// The reader is lenient: entries in any order, unknown keys skipped, bin
// accepted for str, the array form (tag first, then values by position),
// integers of any width when in range. Nothing here knows a particular
// protocol.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <msgpack.hpp>

#include "base/result.h"

namespace brinvel::pty_backend::codec {

inline constexpr int kMaxDepth = 1024;

// ---- writing ------------------------------------------------------------------

struct StringSink {
  std::string* s;
  void write(const char* p, size_t n) { s->append(p, n); }
};
using Packer = msgpack::packer<StringSink>;

inline void put_str(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}
inline void put_bin(Packer& pk, std::string_view b) {
  pk.pack_bin(static_cast<std::uint32_t>(b.size()));
  pk.pack_bin_body(b.data(), static_cast<std::uint32_t>(b.size()));
}

// ---- reading ------------------------------------------------------------------

enum class VT { Nil, Bool, Uint, Int, Float, Str, Bin, Array, Map, Ext };

struct Value {
  VT t = VT::Nil;
  bool b = false;
  std::uint64_t u = 0;  // Uint
  std::int64_t i = 0;   // Int (negative only)
  std::string_view bytes;
  std::uint32_t n = 0;  // Array, Map: element or entry count
};

std::string describe(const Value& v);
std::string mismatch(const Value& v, std::string_view expected);

// Reads value heads from a buffer without copying; a container's head
// announces its count and the reader stays before its first element.
class Reader {
 public:
  explicit Reader(std::string_view buf, size_t pos = 0) : buf_(buf), pos_(pos) {}
  size_t pos() const { return pos_; }
  size_t left() const { return buf_.size() - pos_; }
  std::string_view buf() const { return buf_; }

  Result<Value> head();
  // Skips one whole value.
  Status<> skip(int depth);

 private:
  Result<std::uint8_t> byte();
  Result<std::uint64_t> be(int n);
  Result<Value> body(VT t, std::uint64_t n);
  Result<Value> container(VT t, std::uint64_t n);

  std::string_view buf_;
  size_t pos_;
};

Result<std::string> read_string(Reader& r);
Result<std::string> read_bytes(Reader& r);
Result<bool> read_bool(Reader& r);

template <class T>
Result<T> read_int(Reader& r, std::string_view name) {
  TRY_ASSIGN(Value v, r.head());
  if (v.t == VT::Uint) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return err("invalid value: integer `" + std::to_string(v.u) + "`, expected " + std::string(name));
    return static_cast<T>(v.u);
  }
  if (v.t == VT::Int) {
    if constexpr (std::is_signed_v<T>) {
      if (v.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(v.i);
    }
    return err("invalid value: integer `" + std::to_string(v.i) + "`, expected " + std::string(name));
  }
  return err(mismatch(v, name));
}

// The fields of one record, in map form (by key) or array form (by position).
struct Fields {
  std::string_view buf;
  bool array_form = false;
  std::vector<std::pair<std::string_view, size_t>> entries;  // map: key, value position
  std::vector<size_t> items;                                 // array: value positions
  int depth = 1;

  // The value position of a field, nullopt when absent.
  Result<std::optional<size_t>> find(std::string_view name, size_t index) const;
};
// Collects the entries of a map or the elements of an array whose head has just been read.
Status<> collect(Reader& r, const Value& v, int depth, Fields& f);
// Reads a top-level message: the index of its kind among `names` (by the tag
// key, or the first element of the array form) and its other fields.
Result<std::pair<size_t, Fields>> read_message(std::string_view payload, std::string_view tag,
                                               const std::string_view* names, size_t count);

// ---- debug text ---------------------------------------------------------------

std::string debug_str(std::string_view s);
std::string debug_bytes(std::string_view b);

// ---- field types ----------------------------------------------------------------
// A wire form: write, read (at a nesting depth) and show one C++ value (its
// debug text appended to a record's).

template <class T, class = void>
struct Wire;

template <class T>
struct IntWire {
  static constexpr std::string_view name() {
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
  }
  static void write(Packer& pk, T v) {
    if constexpr (std::is_same_v<T, std::uint16_t>) pk.pack_uint16(v);
    else if constexpr (std::is_same_v<T, std::uint32_t>) pk.pack_uint32(v);
    else if constexpr (std::is_same_v<T, std::uint64_t>) pk.pack_uint64(v);
    else if constexpr (std::is_same_v<T, std::uint8_t>) pk.pack_uint8(v);
    else if constexpr (std::is_same_v<T, std::int32_t>) pk.pack_int32(v);
    else pk.pack_int64(v);
  }
  static Result<T> read(Reader& r, int) { return read_int<T>(r, name()); }
  static void show(std::string& out, T v, bool) { out += std::to_string(v); }
};
template <class T>
struct Wire<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> : IntWire<T> {};

template <>
struct Wire<bool> {
  static void write(Packer& pk, bool b) {
    if (b) pk.pack_true();
    else pk.pack_false();
  }
  static Result<bool> read(Reader& r, int) { return read_bool(r); }
  static void show(std::string& out, bool b, bool) { out += b ? "true" : "false"; }
};

// Text: str when written, str or UTF-8 bin when read.
template <>
struct Wire<std::string> {
  static void write(Packer& pk, const std::string& s) { put_str(pk, s); }
  static Result<std::string> read(Reader& r, int) { return read_string(r); }
  static void show(std::string& out, const std::string& s, bool) { out += debug_str(s); }
};

// Raw bytes held in a std::string: bin when written; bin, str or an array of
// 0..255 when read. Shown as a list of decimal values, or only their count.
struct BytesWire {
  static void write(Packer& pk, const std::string& b) { put_bin(pk, b); }
  static Result<std::string> read(Reader& r, int) { return read_bytes(r); }
  static void show(std::string& out, const std::string& b, bool elide) {
    out += elide ? "[.. " + std::to_string(b.size()) + " bytes]" : debug_bytes(b);
  }
};

// Absent values are nil; the key is still written.
template <class T>
struct Wire<std::optional<T>> {
  static void write(Packer& pk, const std::optional<T>& v) {
    if (v) Wire<T>::write(pk, *v);
    else pk.pack_nil();
  }
  static Result<std::optional<T>> read(Reader& r, int depth) {
    Reader peek = r;
    TRY_ASSIGN(Value v, peek.head());
    if (v.t == VT::Nil) return std::optional<T>();
    TRY_ASSIGN(auto x, Wire<T>::read(r, depth));
    return std::optional<T>(std::move(x));
  }
  static void show(std::string& out, const std::optional<T>& v, bool elide) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Wire<T>::show(out, *v, elide);
    out += ")";
  }
};

template <class T>
struct Wire<std::vector<T>> {
  static void write(Packer& pk, const std::vector<T>& v) {
    pk.pack_array(static_cast<std::uint32_t>(v.size()));
    for (const auto& e : v) Wire<T>::write(pk, e);
  }
  static Result<std::vector<T>> read(Reader& r, int depth) {
    TRY_ASSIGN(Value v, r.head());
    if (v.t != VT::Array) return err(mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.n);
    for (std::uint32_t k = 0; k < v.n; ++k) {
      TRY_ASSIGN(auto e, Wire<T>::read(r, depth + 1));
      out.push_back(std::move(e));
    }
    return out;
  }
  static void show(std::string& out, const std::vector<T>& v, bool elide) {
    out += "[";
    for (size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      Wire<T>::show(out, v[k], elide);
    }
    out += "]";
  }
};

// Written in the map's iteration order; a key read twice keeps the last value.
template <>
struct Wire<std::map<std::string, std::string>> {
  using M = std::map<std::string, std::string>;
  static void write(Packer& pk, const M& m) {
    pk.pack_map(static_cast<std::uint32_t>(m.size()));
    for (const auto& [k, v] : m) {
      put_str(pk, k);
      put_str(pk, v);
    }
  }
  static Result<M> read(Reader& r, int) {
    TRY_ASSIGN(Value v, r.head());
    if (v.t != VT::Map) return err(mismatch(v, "a map"));
    M out;
    for (std::uint32_t k = 0; k < v.n; ++k) {
      TRY_ASSIGN(auto key, read_string(r));
      TRY_ASSIGN(auto val, read_string(r));
      out[std::move(key)] = std::move(val);
    }
    return out;
  }
  static void show(std::string& out, const M& m, bool) {
    out += "{";
    bool first = true;
    for (const auto& [k, v] : m) {
      out += first ? "" : ", ";
      first = false;
      out += debug_str(k) + ": " + debug_str(v);
    }
    out += "}";
  }
};

// ---- field descriptions ----------------------------------------------------------

// One field: its key, its member and its wire form. An optional field may be
// absent when read (the member keeps its default); it is always written.
template <class Owner, class T, class W>
struct Field {
  std::string_view name;
  T Owner::*member;
  bool may_be_absent = false;
  // An empty optional is neither written nor shown, so a field added later
  // leaves the frames and texts of records without it as they were.
  bool omitted_when_empty = false;
  using wire = W;
};

template <class T>
bool empty_value(const T&) {
  return false;
}
template <class T>
bool empty_value(const std::optional<T>& v) {
  return !v.has_value();
}
template <class F, class R>
bool omitted(const F& f, const R& rec) {
  return f.omitted_when_empty && empty_value(rec.*(f.member));
}

template <class Owner, class T>
constexpr Field<Owner, T, Wire<T>> field(std::string_view name, T Owner::*m) {
  return {name, m, false};
}
template <class Owner, class T>
constexpr Field<Owner, T, Wire<T>> optional_field(std::string_view name, T Owner::*m) {
  return {name, m, true};
}
template <class Owner, class T>
constexpr Field<Owner, std::optional<T>, Wire<std::optional<T>>> omissible_field(std::string_view name,
                                                                                std::optional<T> Owner::*m) {
  return {name, m, true, true};
}
template <class Owner>
constexpr Field<Owner, std::string, BytesWire> bytes_field(std::string_view name, std::string Owner::*m) {
  return {name, m, false};
}

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<decltype(T::fields())>;
}

// The fields of a record, written after `extra` entries the caller writes
// first (a message's tag).
template <class T>
void write_fields(Packer& pk, const T& rec) {
  std::apply(
      [&](const auto&... f) {
        ((omitted(f, rec) ? void() : (put_str(pk, f.name), std::decay_t<decltype(f)>::wire::write(pk, rec.*(f.member)))),
         ...);
      },
      T::fields());
}

// The number of entries write_fields writes.
template <class T>
std::uint32_t written_field_count(const T& rec) {
  std::uint32_t n = 0;
  std::apply([&](const auto&... f) { ((n += omitted(f, rec) ? 0u : 1u), ...); }, T::fields());
  return n;
}

template <class T>
Status<> read_fields(const Fields& fs, T& rec) {
  Status<> status = ok_unit();
  size_t index = 0;
  auto one = [&](const auto& f) -> bool {
    size_t at_index = index++;
    auto at = fs.find(f.name, at_index);
    if (!at.ok()) {
      status = std::move(at).error();
      return false;
    }
    if (!at.value()) {
      if (f.may_be_absent) return true;
      status = AppError("missing field `" + std::string(f.name) + "`");
      return false;
    }
    Reader r(fs.buf, *at.value());
    auto v = std::decay_t<decltype(f)>::wire::read(r, fs.depth + 1);
    if (!v.ok()) {
      status = AppError("field `" + std::string(f.name) + "`: " + v.error().text());
      return false;
    }
    rec.*(f.member) = std::move(v).value();
    return true;
  };
  std::apply([&](const auto&... f) { (void)(true && ... && one(f)); }, T::fields());
  return status;
}

template <class T>
void show_fields(std::string& out, const T& rec, bool elide) {
  out += T::kDisplay;
  if constexpr (field_count<T>() != 0) {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((omitted(f, rec) ? void()
                            : void((out += first ? "" : ", ", first = false, out += f.name, out += ": ",
                                    std::decay_t<decltype(f)>::wire::show(out, rec.*(f.member), elide)))),
           ...);
        },
        T::fields());
    out += " }";
  }
}

// A record nested as a field value (a map of its fields, or an array of them).
template <class T>
struct Wire<T, std::void_t<decltype(T::fields())>> {
  static void write(Packer& pk, const T& rec) {
    pk.pack_map(written_field_count(rec));
    write_fields(pk, rec);
  }
  static Result<T> read(Reader& r, int depth) {
    TRY_ASSIGN(Value v, r.head());
    if (v.t != VT::Map && v.t != VT::Array) return err(mismatch(v, "struct " + std::string(T::kDisplay)));
    Fields f;
    TRY(collect(r, v, depth, f));
    T rec;
    TRY(read_fields(f, rec));
    if (f.array_form && f.items.size() > field_count<T>())
      return err("invalid length, expected struct " + std::string(T::kDisplay) + " with " +
                 std::to_string(field_count<T>()) + " elements");
    return rec;
  }
  static void show(std::string& out, const T& rec, bool elide) { show_fields(out, rec, elide); }
};

// ---- tagged messages: one alternative of a variant per kind ------------------------

template <class V>
struct Kinds;
template <class... M>
struct Kinds<std::variant<M...>> {
  static constexpr std::string_view names[] = {M::kName...};
  static constexpr size_t count = sizeof...(M);
};

// The message as a map: the tag entry, then its fields.
template <class V>
void write_message(Packer& pk, std::string_view tag, const V& msg) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        pk.pack_map(1 + written_field_count(m));
        put_str(pk, tag);
        put_str(pk, M::kName);
        write_fields(pk, m);
      },
      msg);
}

template <class V>
Result<std::string> encode_message(std::string_view tag, const V& msg) {
  std::string out;
  try {
    StringSink sink{&out};
    Packer pk(sink);
    write_message(pk, tag, msg);
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  return out;
}

template <class V, class M>
Result<V> decode_kind(const Fields& f) {
  M m;
  TRY(read_fields(f, m));
  // The array form may not carry more values than the record has fields.
  if (f.array_form && f.items.size() > field_count<M>())
    return err("invalid length " + std::to_string(f.items.size() + 1) + ", expected at most " +
               std::to_string(field_count<M>() + 1) + " elements");
  return V(std::move(m));
}

template <class V>
struct Decoders;
template <class... M>
struct Decoders<std::variant<M...>> {
  using Fn = Result<std::variant<M...>> (*)(const Fields&);
  static constexpr Fn table[] = {&decode_kind<std::variant<M...>, M>...};
};

template <class V>
Result<V> decode_message(std::string_view payload, std::string_view tag) {
  TRY_ASSIGN(auto msg, read_message(payload, tag, Kinds<V>::names, Kinds<V>::count));
  return Decoders<V>::table[msg.first](msg.second);
}

template <class V>
std::string show_message(const V& msg, bool elide) {
  std::string out;
  std::visit([&](const auto& m) { show_fields(out, m, elide); }, msg);
  return out;
}

}  // namespace brinvel::pty_backend::codec
