#include "pty_backend/protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <msgpack.hpp>

#include "base/error.h"
#include "base/text.h"

namespace brinvel::pty_backend::proto {

namespace {

constexpr std::string_view kRequestNames[] = {"hello", "spawn",        "write",         "resize", "kill",    "subscribe",
                                              "snapshot", "reset_screen", "list_sessions", "ping",   "shutdown"};
constexpr std::string_view kResponseNames[] = {"welcome", "spawn_ok", "output",   "gap_warning", "exited",
                                               "sessions", "snapshot", "pong",     "ok",          "err"};
constexpr std::string_view kDisplayNames[] = {"Welcome", "SpawnOk",  "Output", "GapWarning", "Exited",
                                              "Sessions", "Snapshot", "Pong",   "Ok",         "Err"};
constexpr int kMaxDepth = 1024;

std::string io_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// ---- encoding -------------------------------------------------------------------

struct StringSink {
  std::string* s;
  void write(const char* p, size_t n) { s->append(p, n); }
};
using Packer = msgpack::packer<StringSink>;

void put_str(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}
void put_bin(Packer& pk, std::string_view b) {
  pk.pack_bin(static_cast<std::uint32_t>(b.size()));
  pk.pack_bin_body(b.data(), static_cast<std::uint32_t>(b.size()));
}
void put_key(Packer& pk, std::string_view k) { put_str(pk, k); }
void put_opt_str(Packer& pk, const std::optional<std::string>& s) {
  if (s) put_str(pk, *s);
  else pk.pack_nil();
}
void put_bool(Packer& pk, bool b) {
  if (b) pk.pack_true();
  else pk.pack_false();
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void encode_request_into(Packer& pk, const PtyRequest& req) {
  auto head = [&](size_t entries) {
    pk.pack_map(static_cast<std::uint32_t>(entries));
    put_key(pk, "method");
    put_str(pk, kRequestNames[req.index()]);
  };
  std::visit(Overloaded{
                 [&](const Hello& m) {
                   head(3);
                   put_key(pk, "version");
                   pk.pack_uint32(m.version);
                   put_key(pk, "client_name");
                   put_str(pk, m.client_name);
                 },
                 [&](const Spawn& m) {
                   head(8);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "file");
                   put_str(pk, m.file);
                   put_key(pk, "args");
                   pk.pack_array(static_cast<std::uint32_t>(m.args.size()));
                   for (const auto& a : m.args) put_str(pk, a);
                   put_key(pk, "cols");
                   pk.pack_uint16(m.cols);
                   put_key(pk, "rows");
                   pk.pack_uint16(m.rows);
                   put_key(pk, "cwd");
                   put_opt_str(pk, m.cwd);
                   put_key(pk, "env");
                   pk.pack_map(static_cast<std::uint32_t>(m.env.size()));
                   for (const auto& [k, v] : m.env) {
                     put_str(pk, k);
                     put_str(pk, v);
                   }
                 },
                 [&](const Write& m) {
                   head(3);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "data");
                   put_bin(pk, m.data);
                 },
                 [&](const Resize& m) {
                   head(4);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "cols");
                   pk.pack_uint16(m.cols);
                   put_key(pk, "rows");
                   pk.pack_uint16(m.rows);
                 },
                 [&](const Kill& m) {
                   head(2);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                 },
                 [&](const Subscribe& m) {
                   head(3);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "from_offset");
                   if (m.from_offset) pk.pack_uint64(*m.from_offset);
                   else pk.pack_nil();
                 },
                 [&](const Snapshot& m) {
                   head(3);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "include_history");
                   put_bool(pk, m.include_history);
                 },
                 [&](const ResetScreen& m) {
                   head(2);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                 },
                 [&](const ListSessions&) { head(1); },
                 [&](const Ping&) { head(1); },
                 [&](const Shutdown&) { head(1); },
             },
             req);
}

void put_session_info(Packer& pk, const SessionInfo& s) {
  pk.pack_map(7);
  put_key(pk, "session_id");
  put_str(pk, s.session_id);
  put_key(pk, "pid");
  pk.pack_uint32(s.pid);
  put_key(pk, "cols");
  pk.pack_uint16(s.cols);
  put_key(pk, "rows");
  pk.pack_uint16(s.rows);
  put_key(pk, "total_output_bytes");
  pk.pack_uint64(s.total_output_bytes);
  put_key(pk, "ring_oldest_offset");
  pk.pack_uint64(s.ring_oldest_offset);
  put_key(pk, "alive");
  put_bool(pk, s.alive);
}

void encode_response_into(Packer& pk, const PtyResponse& resp) {
  auto head = [&](size_t entries) {
    pk.pack_map(static_cast<std::uint32_t>(entries));
    put_key(pk, "type");
    put_str(pk, kResponseNames[resp.index()]);
  };
  std::visit(Overloaded{
                 [&](const Welcome& m) {
                   head(3);
                   put_key(pk, "version");
                   pk.pack_uint32(m.version);
                   put_key(pk, "server_name");
                   put_str(pk, m.server_name);
                 },
                 [&](const SpawnOk& m) {
                   head(4);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "pid");
                   pk.pack_uint32(m.pid);
                   put_key(pk, "job_degraded");
                   put_bool(pk, m.job_degraded);
                 },
                 [&](const Output& m) {
                   head(4);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "offset");
                   pk.pack_uint64(m.offset);
                   put_key(pk, "data");
                   put_bin(pk, m.data);
                 },
                 [&](const GapWarning& m) {
                   head(4);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "requested_offset");
                   pk.pack_uint64(m.requested_offset);
                   put_key(pk, "actual_offset");
                   pk.pack_uint64(m.actual_offset);
                 },
                 [&](const Exited& m) {
                   head(3);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "code");
                   pk.pack_int32(m.code);
                 },
                 [&](const Sessions& m) {
                   head(2);
                   put_key(pk, "sessions");
                   pk.pack_array(static_cast<std::uint32_t>(m.sessions.size()));
                   for (const auto& s : m.sessions) put_session_info(pk, s);
                 },
                 [&](const SnapshotReply& m) {
                   head(5);
                   put_key(pk, "session_id");
                   put_str(pk, m.session_id);
                   put_key(pk, "cols");
                   pk.pack_uint16(m.cols);
                   put_key(pk, "rows");
                   pk.pack_uint16(m.rows);
                   put_key(pk, "data");
                   put_bin(pk, m.data);
                 },
                 [&](const Pong& m) {
                   head(2);
                   put_key(pk, "uptime_secs");
                   pk.pack_uint64(m.uptime_secs);
                 },
                 [&](const Ok&) { head(1); },
                 [&](const Err& m) {
                   head(2);
                   put_key(pk, "message");
                   put_str(pk, m.message);
                 },
             },
             resp);
}

// ---- decoding ---------------------------------------------------------------------

enum class VT { Nil, Bool, Uint, Int, Float, Str, Bin, Array, Map, Ext };

struct Value {
  VT t = VT::Nil;
  bool b = false;
  std::uint64_t u = 0;  // Uint
  std::int64_t i = 0;   // Int (negative only)
  std::string_view bytes;
  std::uint32_t n = 0;  // Array, Map: element or entry count
};

std::string describe(const Value& v) {
  switch (v.t) {
    case VT::Nil: return "unit value";
    case VT::Bool: return std::string("boolean `") + (v.b ? "true" : "false") + "`";
    case VT::Uint: return "integer `" + std::to_string(v.u) + "`";
    case VT::Int: return "integer `" + std::to_string(v.i) + "`";
    case VT::Float: return "floating point";
    case VT::Str: return "string \"" + std::string(v.bytes.substr(0, 64)) + "\"";
    case VT::Bin: return "byte array";
    case VT::Array: return "sequence";
    case VT::Map: return "map";
    case VT::Ext: return "extension";
  }
  return "value";
}

class Reader {
 public:
  explicit Reader(std::string_view buf, size_t pos = 0) : buf_(buf), pos_(pos) {}
  size_t pos() const { return pos_; }
  size_t left() const { return buf_.size() - pos_; }
  std::string_view buf() const { return buf_; }

  Result<Value, std::string> head() {
    TRY_ASSIGN(std::uint8_t b, byte());
    Value v;
    if (b <= 0x7f) return uint_value(b);
    if (b >= 0xe0) {
      v.t = VT::Int;
      v.i = static_cast<std::int8_t>(b);
      return v;
    }
    if (b >= 0x80 && b <= 0x8f) return container(VT::Map, b & 0x0f);
    if (b >= 0x90 && b <= 0x9f) return container(VT::Array, b & 0x0f);
    if (b >= 0xa0 && b <= 0xbf) return body(VT::Str, b & 0x1f);
    switch (b) {
      case 0xc0: return v;
      case 0xc2:
      case 0xc3:
        v.t = VT::Bool;
        v.b = b == 0xc3;
        return v;
      case 0xc4: { TRY_ASSIGN(auto n, be(1)); return body(VT::Bin, n); }
      case 0xc5: { TRY_ASSIGN(auto n, be(2)); return body(VT::Bin, n); }
      case 0xc6: { TRY_ASSIGN(auto n, be(4)); return body(VT::Bin, n); }
      case 0xc7: { TRY_ASSIGN(auto n, be(1)); return body(VT::Ext, n + 1); }
      case 0xc8: { TRY_ASSIGN(auto n, be(2)); return body(VT::Ext, n + 1); }
      case 0xc9: { TRY_ASSIGN(auto n, be(4)); return body(VT::Ext, n + 1); }
      case 0xca: { TRY(be(4)); v.t = VT::Float; return v; }
      case 0xcb: { TRY(be(8)); v.t = VT::Float; return v; }
      case 0xcc: { TRY_ASSIGN(auto n, be(1)); return uint_value(n); }
      case 0xcd: { TRY_ASSIGN(auto n, be(2)); return uint_value(n); }
      case 0xce: { TRY_ASSIGN(auto n, be(4)); return uint_value(n); }
      case 0xcf: { TRY_ASSIGN(auto n, be(8)); return uint_value(n); }
      case 0xd0: { TRY_ASSIGN(auto n, be(1)); return int_value(static_cast<std::int8_t>(n)); }
      case 0xd1: { TRY_ASSIGN(auto n, be(2)); return int_value(static_cast<std::int16_t>(n)); }
      case 0xd2: { TRY_ASSIGN(auto n, be(4)); return int_value(static_cast<std::int32_t>(n)); }
      case 0xd3: { TRY_ASSIGN(auto n, be(8)); return int_value(static_cast<std::int64_t>(n)); }
      case 0xd4: return body(VT::Ext, 2);
      case 0xd5: return body(VT::Ext, 3);
      case 0xd6: return body(VT::Ext, 5);
      case 0xd7: return body(VT::Ext, 9);
      case 0xd8: return body(VT::Ext, 17);
      case 0xd9: { TRY_ASSIGN(auto n, be(1)); return body(VT::Str, n); }
      case 0xda: { TRY_ASSIGN(auto n, be(2)); return body(VT::Str, n); }
      case 0xdb: { TRY_ASSIGN(auto n, be(4)); return body(VT::Str, n); }
      case 0xdc: { TRY_ASSIGN(auto n, be(2)); return container(VT::Array, n); }
      case 0xdd: { TRY_ASSIGN(auto n, be(4)); return container(VT::Array, n); }
      case 0xde: { TRY_ASSIGN(auto n, be(2)); return container(VT::Map, n); }
      case 0xdf: { TRY_ASSIGN(auto n, be(4)); return container(VT::Map, n); }
      default: return err(std::string("invalid MessagePack marker 0xc1"));
    }
  }

  // Skips one whole value.
  Status<std::string> skip(int depth) {
    if (depth > kMaxDepth) return err(std::string("recursion limit exceeded"));
    TRY_ASSIGN(Value v, head());
    if (v.t == VT::Array || v.t == VT::Map) {
      std::uint64_t items = v.t == VT::Map ? 2ull * v.n : v.n;
      for (std::uint64_t k = 0; k < items; ++k) {
        TRY(skip(depth + 1));
      }
    }
    return ok_unit();
  }

 private:
  Result<std::uint8_t, std::string> byte() {
    if (pos_ >= buf_.size()) return err(std::string("unexpected end of MessagePack data"));
    return static_cast<std::uint8_t>(buf_[pos_++]);
  }
  Result<std::uint64_t, std::string> be(int n) {
    if (left() < static_cast<size_t>(n)) return err(std::string("unexpected end of MessagePack data"));
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<std::uint8_t>(buf_[pos_++]);
    return v;
  }
  Result<Value, std::string> body(VT t, std::uint64_t n) {
    if (left() < n) return err(std::string("unexpected end of MessagePack data"));
    Value v;
    v.t = t;
    v.bytes = buf_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return v;
  }
  Result<Value, std::string> container(VT t, std::uint64_t n) {
    // Every element takes at least one byte: a count beyond what is left is a lie.
    std::uint64_t need = t == VT::Map ? 2 * n : n;
    if (need > left()) return err(std::string("unexpected end of MessagePack data"));
    Value v;
    v.t = t;
    v.n = static_cast<std::uint32_t>(n);
    return v;
  }
  static Value uint_value(std::uint64_t u) {
    Value v;
    v.t = VT::Uint;
    v.u = u;
    return v;
  }
  static Value int_value(std::int64_t i) {
    Value v;
    if (i >= 0) return uint_value(static_cast<std::uint64_t>(i));
    v.t = VT::Int;
    v.i = i;
    return v;
  }

  std::string_view buf_;
  size_t pos_;
};

// ---- field values ---

std::string mismatch(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

Result<std::string, std::string> read_string(Reader& r) {
  TRY_ASSIGN(Value v, r.head());
  if (v.t == VT::Str) return std::string(v.bytes);
  if (v.t == VT::Bin) {
    if (!text::is_valid_utf8(v.bytes)) return err(std::string("invalid value: byte array, expected a UTF-8 string"));
    return std::string(v.bytes);
  }
  return err(mismatch(v, "a string"));
}

Result<std::string, std::string> read_bytes(Reader& r) {
  TRY_ASSIGN(Value v, r.head());
  if (v.t == VT::Bin || v.t == VT::Str) return std::string(v.bytes);
  if (v.t == VT::Array) {
    std::string out;
    out.reserve(v.n);
    for (std::uint32_t k = 0; k < v.n; ++k) {
      TRY_ASSIGN(Value e, r.head());
      if (e.t == VT::Uint && e.u > 255) return err("invalid value: " + describe(e) + ", expected u8");
      if (e.t == VT::Int) return err("invalid value: " + describe(e) + ", expected u8");
      if (e.t != VT::Uint) return err(mismatch(e, "u8"));
      out += static_cast<char>(e.u);
    }
    return out;
  }
  return err(mismatch(v, "a byte array"));
}

template <class T>
Result<T, std::string> read_int(Reader& r, std::string_view name) {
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

Result<bool, std::string> read_bool(Reader& r) {
  TRY_ASSIGN(Value v, r.head());
  if (v.t != VT::Bool) return err(mismatch(v, "a boolean"));
  return v.b;
}

// The fields of one record, in map form (by key) or array form (by position).
struct Fields {
  std::string_view buf;
  bool array_form = false;
  std::vector<std::pair<std::string_view, size_t>> entries;  // map: key, value position
  std::vector<size_t> items;                                 // array: value positions
  int depth = 1;

  // The value position of a field, nullopt when absent.
  Result<std::optional<size_t>, std::string> find(std::string_view name, size_t index) const {
    if (array_form) {
      if (index < items.size()) return std::optional<size_t>(items[index]);
      return std::optional<size_t>();
    }
    std::optional<size_t> at;
    for (const auto& [k, pos] : entries) {
      if (k != name) continue;
      if (at) return err("duplicate field `" + std::string(name) + "`");
      at = pos;
    }
    return at;
  }

  template <class T, class F>
  Status<std::string> required(std::string_view name, size_t index, T& out, F parse) const {
    TRY_ASSIGN(auto at, find(name, index));
    if (!at) return err("missing field `" + std::string(name) + "`");
    Reader r(buf, *at);
    auto v = parse(r);
    if (!v.ok()) return err("field `" + std::string(name) + "`: " + v.error());
    out = std::move(v).value();
    return ok_unit();
  }
  template <class T, class F>
  Status<std::string> optional(std::string_view name, size_t index, T& out, F parse) const {
    TRY_ASSIGN(auto at, find(name, index));
    if (!at) return ok_unit();
    Reader r(buf, *at);
    auto v = parse(r);
    if (!v.ok()) return err("field `" + std::string(name) + "`: " + v.error());
    out = std::move(v).value();
    return ok_unit();
  }
  // The array form may not carry more values than the record has fields.
  Status<std::string> no_extra(size_t field_count) const {
    if (array_form && items.size() > field_count)
      return err("invalid length " + std::to_string(items.size() + 1) + ", expected at most " +
                 std::to_string(field_count + 1) + " elements");
    return ok_unit();
  }
};

// Collects the entries of a map or the elements of an array whose head has just been read.
Status<std::string> collect(Reader& r, const Value& v, int depth, Fields& f) {
  f.buf = r.buf();
  f.depth = depth;
  if (v.t == VT::Map) {
    for (std::uint32_t k = 0; k < v.n; ++k) {
      TRY_ASSIGN(Value key, r.head());
      if (key.t != VT::Str && key.t != VT::Bin) return err(mismatch(key, "a field name"));
      f.entries.emplace_back(key.bytes, r.pos());
      TRY(r.skip(depth + 1));
    }
    return ok_unit();
  }
  f.array_form = true;
  for (std::uint32_t k = 0; k < v.n; ++k) {
    f.items.push_back(r.pos());
    TRY(r.skip(depth + 1));
  }
  return ok_unit();
}

// Reads the top-level message: its kind (by the tag key, or the first element
// of the array form) and its fields.
template <size_t N>
Result<std::pair<size_t, Fields>, std::string> read_message(std::string_view payload, std::string_view tag,
                                                            const std::string_view (&names)[N]) {
  if (payload.empty()) return err(std::string("empty frame"));
  Reader r(payload);
  TRY_ASSIGN(Value top, r.head());
  if (top.t != VT::Map && top.t != VT::Array) return err(mismatch(top, "a map"));
  Fields f;
  TRY(collect(r, top, 1, f));
  if (r.left() != 0) return err(std::string("trailing bytes after the message"));

  size_t tag_pos = 0;
  if (f.array_form) {
    if (f.items.empty()) return err(std::string("invalid length 0, expected the message kind"));
    tag_pos = f.items.front();
    f.items.erase(f.items.begin());
  } else {
    std::optional<size_t> at;
    for (const auto& [k, pos] : f.entries) {
      if (k != tag) continue;
      if (at) return err("duplicate field `" + std::string(tag) + "`");
      at = pos;
    }
    if (!at) return err("missing field `" + std::string(tag) + "`");
    tag_pos = *at;
  }
  Reader tr(payload, tag_pos);
  TRY_ASSIGN(Value kind, tr.head());
  if (kind.t == VT::Str || kind.t == VT::Bin) {
    for (size_t k = 0; k < N; ++k)
      if (kind.bytes == names[k]) return std::pair<size_t, Fields>{k, std::move(f)};
    return err("unknown variant `" + std::string(kind.bytes.substr(0, 64)) + "`");
  }
  if (kind.t == VT::Uint) {
    if (kind.u < N) return std::pair<size_t, Fields>{static_cast<size_t>(kind.u), std::move(f)};
    return err("unknown variant index " + std::to_string(kind.u));
  }
  return err(mismatch(kind, "a message kind"));
}

auto str_parser = [](Reader& r) { return read_string(r); };
auto bytes_parser = [](Reader& r) { return read_bytes(r); };
auto bool_parser = [](Reader& r) { return read_bool(r); };
auto u16_parser = [](Reader& r) { return read_int<std::uint16_t>(r, "u16"); };
auto u32_parser = [](Reader& r) { return read_int<std::uint32_t>(r, "u32"); };
auto u64_parser = [](Reader& r) { return read_int<std::uint64_t>(r, "u64"); };
auto i32_parser = [](Reader& r) { return read_int<std::int32_t>(r, "i32"); };

Result<SessionInfo, std::string> read_session_info(Reader& r, int depth) {
  TRY_ASSIGN(Value v, r.head());
  if (v.t != VT::Map && v.t != VT::Array) return err(mismatch(v, "struct SessionInfo"));
  Fields f;
  TRY(collect(r, v, depth, f));
  SessionInfo s;
  TRY(f.required("session_id", 0, s.session_id, str_parser));
  TRY(f.required("pid", 1, s.pid, u32_parser));
  TRY(f.required("cols", 2, s.cols, u16_parser));
  TRY(f.required("rows", 3, s.rows, u16_parser));
  TRY(f.required("total_output_bytes", 4, s.total_output_bytes, u64_parser));
  TRY(f.required("ring_oldest_offset", 5, s.ring_oldest_offset, u64_parser));
  TRY(f.required("alive", 6, s.alive, bool_parser));
  if (f.array_form && f.items.size() > 7) return err(std::string("invalid length, expected struct SessionInfo with 7 elements"));
  return s;
}

Result<PtyResponse, std::string> decode_response_fields(size_t kind, const Fields& f) {
  switch (kind) {
    case 0: {
      Welcome m;
      TRY(f.required("version", 0, m.version, u32_parser));
      TRY(f.required("server_name", 1, m.server_name, str_parser));
      TRY(f.no_extra(2));
      return PtyResponse(std::move(m));
    }
    case 1: {
      SpawnOk m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.required("pid", 1, m.pid, u32_parser));
      TRY(f.optional("job_degraded", 2, m.job_degraded, bool_parser));
      TRY(f.no_extra(3));
      return PtyResponse(std::move(m));
    }
    case 2: {
      Output m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.required("offset", 1, m.offset, u64_parser));
      TRY(f.required("data", 2, m.data, bytes_parser));
      TRY(f.no_extra(3));
      return PtyResponse(std::move(m));
    }
    case 3: {
      GapWarning m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.required("requested_offset", 1, m.requested_offset, u64_parser));
      TRY(f.required("actual_offset", 2, m.actual_offset, u64_parser));
      TRY(f.no_extra(3));
      return PtyResponse(std::move(m));
    }
    case 4: {
      Exited m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.required("code", 1, m.code, i32_parser));
      TRY(f.no_extra(2));
      return PtyResponse(std::move(m));
    }
    case 5: {
      Sessions m;
      int depth = f.depth + 1;
      TRY(f.required("sessions", 0, m.sessions, [depth](Reader& r) -> Result<std::vector<SessionInfo>, std::string> {
        TRY_ASSIGN(Value v, r.head());
        if (v.t != VT::Array) return err(mismatch(v, "a sequence"));
        std::vector<SessionInfo> out;
        for (std::uint32_t k = 0; k < v.n; ++k) {
          TRY_ASSIGN(auto s, read_session_info(r, depth + 1));
          out.push_back(std::move(s));
        }
        return out;
      }));
      TRY(f.no_extra(1));
      return PtyResponse(std::move(m));
    }
    case 6: {
      SnapshotReply m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.required("cols", 1, m.cols, u16_parser));
      TRY(f.required("rows", 2, m.rows, u16_parser));
      TRY(f.required("data", 3, m.data, bytes_parser));
      TRY(f.no_extra(4));
      return PtyResponse(std::move(m));
    }
    case 7: {
      Pong m;
      TRY(f.required("uptime_secs", 0, m.uptime_secs, u64_parser));
      TRY(f.no_extra(1));
      return PtyResponse(std::move(m));
    }
    case 8: {
      TRY(f.no_extra(0));
      return PtyResponse(Ok{});
    }
    default: {
      Err m;
      TRY(f.required("message", 0, m.message, str_parser));
      TRY(f.no_extra(1));
      return PtyResponse(std::move(m));
    }
  }
}

Result<PtyRequest, std::string> decode_request_fields(size_t kind, const Fields& f) {
  switch (kind) {
    case 0: {
      Hello m;
      TRY(f.required("version", 0, m.version, u32_parser));
      TRY(f.required("client_name", 1, m.client_name, str_parser));
      TRY(f.no_extra(2));
      return PtyRequest(std::move(m));
    }
    case 1: {
      Spawn m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.required("file", 1, m.file, str_parser));
      TRY(f.required("args", 2, m.args, [](Reader& r) -> Result<std::vector<std::string>, std::string> {
        TRY_ASSIGN(Value v, r.head());
        if (v.t != VT::Array) return err(mismatch(v, "a sequence"));
        std::vector<std::string> out;
        for (std::uint32_t k = 0; k < v.n; ++k) {
          TRY_ASSIGN(auto s, read_string(r));
          out.push_back(std::move(s));
        }
        return out;
      }));
      TRY(f.required("cols", 3, m.cols, u16_parser));
      TRY(f.required("rows", 4, m.rows, u16_parser));
      TRY(f.required("cwd", 5, m.cwd, [](Reader& r) -> Result<std::optional<std::string>, std::string> {
        Reader peek = r;
        TRY_ASSIGN(Value v, peek.head());
        if (v.t == VT::Nil) return std::optional<std::string>();
        TRY_ASSIGN(auto s, read_string(r));
        return std::optional<std::string>(std::move(s));
      }));
      TRY(f.required("env", 6, m.env, [](Reader& r) -> Result<std::map<std::string, std::string>, std::string> {
        TRY_ASSIGN(Value v, r.head());
        if (v.t != VT::Map) return err(mismatch(v, "a map"));
        std::map<std::string, std::string> out;
        for (std::uint32_t k = 0; k < v.n; ++k) {
          TRY_ASSIGN(auto key, read_string(r));
          TRY_ASSIGN(auto val, read_string(r));
          out[std::move(key)] = std::move(val);
        }
        return out;
      }));
      TRY(f.no_extra(7));
      return PtyRequest(std::move(m));
    }
    case 2: {
      Write m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.required("data", 1, m.data, bytes_parser));
      TRY(f.no_extra(2));
      return PtyRequest(std::move(m));
    }
    case 3: {
      Resize m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.required("cols", 1, m.cols, u16_parser));
      TRY(f.required("rows", 2, m.rows, u16_parser));
      TRY(f.no_extra(3));
      return PtyRequest(std::move(m));
    }
    case 4: {
      Kill m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.no_extra(1));
      return PtyRequest(std::move(m));
    }
    case 5: {
      Subscribe m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.optional("from_offset", 1, m.from_offset, [](Reader& r) -> Result<std::optional<std::uint64_t>, std::string> {
        Reader peek = r;
        TRY_ASSIGN(Value v, peek.head());
        if (v.t == VT::Nil) return std::optional<std::uint64_t>();
        TRY_ASSIGN(auto u, read_int<std::uint64_t>(r, "u64"));
        return std::optional<std::uint64_t>(u);
      }));
      TRY(f.no_extra(2));
      return PtyRequest(std::move(m));
    }
    case 6: {
      Snapshot m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.required("include_history", 1, m.include_history, bool_parser));
      TRY(f.no_extra(2));
      return PtyRequest(std::move(m));
    }
    case 7: {
      ResetScreen m;
      TRY(f.required("session_id", 0, m.session_id, str_parser));
      TRY(f.no_extra(1));
      return PtyRequest(std::move(m));
    }
    case 8: {
      TRY(f.no_extra(0));
      return PtyRequest(ListSessions{});
    }
    case 9: {
      TRY(f.no_extra(0));
      return PtyRequest(Ping{});
    }
    default: {
      TRY(f.no_extra(0));
      return PtyRequest(Shutdown{});
    }
  }
}

// ---- rendering ---

std::string debug_str(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string debug_bytes(std::string_view b) {
  std::string out = "[";
  for (size_t k = 0; k < b.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(static_cast<unsigned char>(b[k]));
  }
  return out + "]";
}

std::string record(std::string_view name, std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += ": ";
    out += v;
  }
  return out + " }";
}

std::string tf(bool b) { return b ? "true" : "false"; }

Status<std::string> send_all(int fd, const iovec* iov_in, int count, size_t& sent_total) {
  iovec iov[4];
  for (int k = 0; k < count; ++k) iov[k] = iov_in[k];
  int first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_text(errno));
    }
    sent_total += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return ok_unit();
}

Status<std::string> read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(io_text(errno));
    }
    if (got == 0) return err(std::string("failed to fill whole buffer"));
    p += got;
    n -= static_cast<size_t>(got);
  }
  return ok_unit();
}

}  // namespace

std::string_view request_name(size_t index) { return kRequestNames[index]; }
std::string_view response_name(size_t index) { return kResponseNames[index]; }

Result<std::string, std::string> encode_request(const PtyRequest& req) {
  std::string out;
  try {
    StringSink sink{&out};
    Packer pk(sink);
    encode_request_into(pk, req);
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  return out;
}

Result<std::string, std::string> encode_response(const PtyResponse& resp) {
  std::string out;
  try {
    StringSink sink{&out};
    Packer pk(sink);
    encode_response_into(pk, resp);
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  return out;
}

Result<PtyResponse, std::string> decode_pty_response(std::string_view payload) {
  TRY_ASSIGN(auto msg, read_message(payload, "type", kResponseNames));
  return decode_response_fields(msg.first, msg.second);
}

Result<PtyRequest, std::string> decode_pty_request(std::string_view payload) {
  TRY_ASSIGN(auto msg, read_message(payload, "method", kRequestNames));
  return decode_request_fields(msg.first, msg.second);
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int k = 0; k < 4; ++k) out += static_cast<char>((n >> (8 * k)) & 0xFF);
  out += payload;
  return out;
}

std::string output_frame(std::string_view session_id, std::uint64_t offset, std::string_view data) {
  std::string out;
  out.reserve(64 + session_id.size() + data.size());
  out.append(4, '\0');
  {
    StringSink sink{&out};
    Packer pk(sink);
    pk.pack_map(4);
    put_key(pk, "type");
    put_str(pk, "output");
    put_key(pk, "session_id");
    put_str(pk, session_id);
    put_key(pk, "offset");
    pk.pack_uint64(offset);
    put_key(pk, "data");
    put_bin(pk, data);
  }
  auto n = static_cast<std::uint32_t>(out.size() - 4);
  for (int k = 0; k < 4; ++k) out[static_cast<size_t>(k)] = static_cast<char>((n >> (8 * k)) & 0xFF);
  return out;
}

std::string render(const PtyResponse& resp, bool elide_data) {
  std::string_view name = kDisplayNames[resp.index()];
  auto data = [&](const std::string& b) { return elide_data ? "[.. " + std::to_string(b.size()) + " bytes]" : debug_bytes(b); };
  return std::visit(
      Overloaded{
          [&](const Welcome& m) {
            return record(name, {{"version", std::to_string(m.version)}, {"server_name", debug_str(m.server_name)}});
          },
          [&](const SpawnOk& m) {
            return record(name, {{"session_id", debug_str(m.session_id)},
                                 {"pid", std::to_string(m.pid)},
                                 {"job_degraded", tf(m.job_degraded)}});
          },
          [&](const Output& m) {
            return record(name, {{"session_id", debug_str(m.session_id)},
                                 {"offset", std::to_string(m.offset)},
                                 {"data", data(m.data)}});
          },
          [&](const GapWarning& m) {
            return record(name, {{"session_id", debug_str(m.session_id)},
                                 {"requested_offset", std::to_string(m.requested_offset)},
                                 {"actual_offset", std::to_string(m.actual_offset)}});
          },
          [&](const Exited& m) {
            return record(name, {{"session_id", debug_str(m.session_id)}, {"code", std::to_string(m.code)}});
          },
          [&](const Sessions& m) {
            std::string list = "[";
            for (size_t k = 0; k < m.sessions.size(); ++k) {
              const auto& s = m.sessions[k];
              if (k) list += ", ";
              list += record("SessionInfo", {{"session_id", debug_str(s.session_id)},
                                             {"pid", std::to_string(s.pid)},
                                             {"cols", std::to_string(s.cols)},
                                             {"rows", std::to_string(s.rows)},
                                             {"total_output_bytes", std::to_string(s.total_output_bytes)},
                                             {"ring_oldest_offset", std::to_string(s.ring_oldest_offset)},
                                             {"alive", tf(s.alive)}});
            }
            return record(name, {{"sessions", list + "]"}});
          },
          [&](const SnapshotReply& m) {
            return record(name, {{"session_id", debug_str(m.session_id)},
                                 {"cols", std::to_string(m.cols)},
                                 {"rows", std::to_string(m.rows)},
                                 {"data", data(m.data)}});
          },
          [&](const Pong& m) { return record(name, {{"uptime_secs", std::to_string(m.uptime_secs)}}); },
          [&](const Ok&) { return std::string(name); },
          [&](const Err& m) { return record(name, {{"message", debug_str(m.message)}}); },
      },
      resp);
}

Status<std::string> write_request_frame(int fd, const PtyRequest& req) {
  auto payload = encode_request(req);
  if (!payload.ok()) return err("encode: " + payload.error());
  const std::string& p = payload.value();
  if (p.size() > kMaxFrame) return err("request too large: " + std::to_string(p.size()) + " bytes");
  unsigned char len[4];
  auto n = static_cast<std::uint32_t>(p.size());
  for (int k = 0; k < 4; ++k) len[k] = static_cast<unsigned char>((n >> (8 * k)) & 0xFF);
  iovec iov[2] = {{len, 4}, {const_cast<char*>(p.data()), p.size()}};
  size_t sent = 0;
  auto r = send_all(fd, iov, 2, sent);
  if (!r.ok()) return err((sent < 4 ? "write len: " : "write payload: ") + r.error());
  return ok_unit();
}

Status<std::string> write_frame(int fd, std::string_view whole) {
  iovec iov[1] = {{const_cast<char*>(whole.data()), whole.size()}};
  size_t sent = 0;
  return send_all(fd, iov, 1, sent);
}

Result<std::string, FrameError> read_frame(int fd) {
  unsigned char len[4];
  if (auto r = read_exact(fd, reinterpret_cast<char*>(len), 4); !r.ok())
    return err(FrameError{ReadFailure::LengthUnreadable, r.error()});
  std::uint64_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint64_t>(len[3]) << 24);
  if (n > kMaxFrame) return err(FrameError{ReadFailure::TooLarge, std::to_string(n), n});
  std::string payload(static_cast<size_t>(n), '\0');
  if (auto r = read_exact(fd, payload.data(), payload.size()); !r.ok())
    return err(FrameError{ReadFailure::PayloadShort, r.error()});
  return payload;
}

}  // namespace brinvel::pty_backend::proto
