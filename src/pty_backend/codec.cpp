/*
 * Parses MessagePack in two passes over one borrowed buffer. read_message walks the whole payload
 * first, with collect noting where each value starts while Reader::skip steps over it, and picks
 * the message kind; the typed readers then start a new Reader at a noted position and convert the
 * value there. Both passes rest on Reader::head, which decodes one marker with its scalar, bytes
 * or count. Keys and byte runs are views, so the payload must outlive the Fields built from it.
 * Malformed input comes back as an error text.
 */
#include "pty_backend/codec.h"

#include <cstdio>

#include "base/text.h"

namespace brinvel::pty_backend::codec {

namespace {
Value uint_value(std::uint64_t u) {
  Value v;
  v.t = VT::Uint;
  v.u = u;
  return v;
}
// Folds non-negative numbers into Uint, so VT::Int means negative everywhere: 0xd0 0x05 gives Uint
// 5, 0xd0 0xff gives Int -1. Range checks in the typed readers rely on this.
Value int_value(std::int64_t i) {
  Value v;
  if (i >= 0) return uint_value(static_cast<std::uint64_t>(i));
  v.t = VT::Int;
  v.i = i;
  return v;
}

}  // namespace

// Quotes at most 64 bytes of a string, which bounds the error text whatever the input holds.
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

std::string mismatch(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Consumes scalars, strings, bin and ext whole, but only the count of an array or map. After an
// error the position may already be past the marker, so the same reader cannot simply retry.
Result<Value> Reader::head() {
  TRY_ASSIGN(std::uint8_t b, byte());
  Value v;
  if (b <= 0x7f) return uint_value(b);
  // The marker byte is itself the number: 0xff is -1 and 0xe0 is -32.
  if (b >= 0xe0) {
    v.t = VT::Int;
    v.i = static_cast<std::int8_t>(b);
    return v;
  }
  // The low bits carry the size: 0x83 is a map of 3 entries, 0xa5 a string of 5 bytes.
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
    // The extra byte is the extension's type, which follows the length and stays at the front of
    // the bytes.
    case 0xc7: { TRY_ASSIGN(auto n, be(1)); return body(VT::Ext, n + 1); }
    case 0xc8: { TRY_ASSIGN(auto n, be(2)); return body(VT::Ext, n + 1); }
    case 0xc9: { TRY_ASSIGN(auto n, be(4)); return body(VT::Ext, n + 1); }
    // The float's bytes are consumed to keep the position right, but its number is dropped.
    case 0xca: { TRY(be(4)); v.t = VT::Float; return v; }
    case 0xcb: { TRY(be(8)); v.t = VT::Float; return v; }
    case 0xcc: { TRY_ASSIGN(auto n, be(1)); return uint_value(n); }
    case 0xcd: { TRY_ASSIGN(auto n, be(2)); return uint_value(n); }
    case 0xce: { TRY_ASSIGN(auto n, be(4)); return uint_value(n); }
    case 0xcf: { TRY_ASSIGN(auto n, be(8)); return uint_value(n); }
    // Narrowing to the marker's width first restores the sign: 255 becomes -1 instead of staying
    // positive.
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

// Only containers recurse, since head consumes other values whole. The depth limit keeps deeply
// nested input from exhausting the call stack.
Status<> Reader::skip(int depth) {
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

Result<std::uint8_t> Reader::byte() {
  if (pos_ >= buf_.size()) return err(std::string("unexpected end of MessagePack data"));
  return static_cast<std::uint8_t>(buf_[pos_++]);
}
// Checks the length once, so short input consumes nothing. Bytes 0x01 0x02 with n = 2 give 258.
Result<std::uint64_t> Reader::be(int n) {
  if (left() < static_cast<size_t>(n)) return err(std::string("unexpected end of MessagePack data"));
  std::uint64_t v = 0;
  for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<std::uint8_t>(buf_[pos_++]);
  return v;
}
Result<Value> Reader::body(VT t, std::uint64_t n) {
  if (left() < n) return err(std::string("unexpected end of MessagePack data"));
  Value v;
  v.t = t;
  v.bytes = buf_.substr(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return v;
}
// Callers reserve room for v.n elements, so this check also bounds that allocation by the input
// size. A map counts entries: 0x82 needs at least 4 more bytes. Counts come from at most 4 bytes,
// so neither the doubling nor the cast overflows.
Result<Value> Reader::container(VT t, std::uint64_t n) {
  // Every element takes at least one byte: a count beyond what is left is a lie.
  std::uint64_t need = t == VT::Map ? 2 * n : n;
  if (need > left()) return err(std::string("unexpected end of MessagePack data"));
  Value v;
  v.t = t;
  v.n = static_cast<std::uint32_t>(n);
  return v;
}
Result<std::string> read_string(Reader& r) {
  TRY_ASSIGN(Value v, r.head());
  if (v.t == VT::Str) return std::string(v.bytes);
  if (v.t == VT::Bin) {
    if (!text::is_valid_utf8(v.bytes)) return err(std::string("invalid value: byte array, expected a UTF-8 string"));
    return std::string(v.bytes);
  }
  return err(mismatch(v, "a string"));
}

Result<std::string> read_bytes(Reader& r) {
  TRY_ASSIGN(Value v, r.head());
  if (v.t == VT::Bin || v.t == VT::Str) return std::string(v.bytes);
  if (v.t == VT::Array) {
    std::string out;
    out.reserve(v.n);
    for (std::uint32_t k = 0; k < v.n; ++k) {
      TRY_ASSIGN(Value e, r.head());
      if (e.t == VT::Uint && e.u > 255) return err("invalid value: " + describe(e) + ", expected u8");
      // Int is always negative here, so it is out of range without a comparison.
      if (e.t == VT::Int) return err("invalid value: " + describe(e) + ", expected u8");
      if (e.t != VT::Uint) return err(mismatch(e, "u8"));
      out += static_cast<char>(e.u);
    }
    return out;
  }
  return err(mismatch(v, "a byte array"));
}

Result<bool> read_bool(Reader& r) {
  TRY_ASSIGN(Value v, r.head());
  if (v.t != VT::Bool) return err(mismatch(v, "a boolean"));
  return v.b;
}

// An index past the end means absent, not an error; read_fields decides whether that is allowed.
// In map form the scan goes on after a match so that a repeated key is caught.
Result<std::optional<size_t>> Fields::find(std::string_view name, size_t index) const {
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


// Collects the entries of a map or the elements of an array whose head has just been read.
Status<> collect(Reader& r, const Value& v, int depth, Fields& f) {
  // Positions count from the start of the whole buffer, even for a nested record, so a new Reader
  // over buf can start at them directly.
  f.buf = r.buf();
  f.depth = depth;
  if (v.t == VT::Map) {
    for (std::uint32_t k = 0; k < v.n; ++k) {
      TRY_ASSIGN(Value key, r.head());
      if (key.t != VT::Str && key.t != VT::Bin) return err(mismatch(key, "a field name"));
      // Taken after the key is consumed and before the skip, so it is the start of the value.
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

// The returned index also selects the decoder in decode_message, so names must follow the order of
// the variant's alternatives.
Result<std::pair<size_t, Fields>> read_message(std::string_view payload, std::string_view tag,
                                                            const std::string_view* names, size_t N) {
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
    // Dropping the tag lines positions up with field indexes: in [kind, a, b], a becomes item 0.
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
  // The first reader is at the end by now, so the tag is read by a second one.
  Reader tr(payload, tag_pos);
  TRY_ASSIGN(Value kind, tr.head());
  if (kind.t == VT::Str || kind.t == VT::Bin) {
    for (size_t k = 0; k < N; ++k)
      if (kind.bytes == names[k]) return std::pair<size_t, Fields>{k, std::move(f)};
    return err("unknown variant `" + std::string(kind.bytes.substr(0, 64)) + "`");
  }
  // A number selects a kind by its place in names, so reordering the alternatives changes what
  // such a message means.
  if (kind.t == VT::Uint) {
    if (kind.u < N) return std::pair<size_t, Fields>{static_cast<size_t>(kind.u), std::move(f)};
    return err("unknown variant index " + std::to_string(kind.u));
  }
  return err(mismatch(kind, "a message kind"));
}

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
    // Without the unsigned cast, 0xff could print as -1 instead of 255.
    out += std::to_string(static_cast<unsigned char>(b[k]));
  }
  return out + "]";
}

}  // namespace brinvel::pty_backend::codec
