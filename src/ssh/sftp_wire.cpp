/*
 * Builds SFTP request packets as byte strings and turns the server's bytes back into replies, with
 * no I/O and nothing kept between calls. Every request goes through packet_into, which frames a
 * body with its length and type; read_reply undoes that framing and takes the fields off with a
 * Cursor. A caller gathers received bytes, calls read_reply until a whole reply is there, drops
 * `consumed` bytes and lets reply_problem judge the reply against the request it belongs to.
 */
#include "ssh/sftp_wire.h"

#include <algorithm>

namespace brinvel::ssh::sftp_wire {

namespace {

// Big-endian, high byte first: 3 becomes 00 00 00 03. The explicit count in append keeps the zero
// bytes.
void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// A packet of `type` whose body `fill` appends; the length is set after.
template <typename Fill>
void packet_into(std::string& out, std::uint8_t type, Fill fill) {
  // `fill` must not read from `out`, whose old bytes are gone from here on.
  out.clear();
  out.append(4, '\0');
  out.push_back(static_cast<char>(type));
  fill(out);
  // The length leaves out its own four bytes: a CLOSE with a 4-byte handle has 1 + 4 + 4 + 4 = 13,
  // in a packet of 17 bytes.
  const auto len = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(len >> (24 - 8 * i));
}

template <typename Fill>
std::string packet(std::uint8_t type, Fill fill) {
  std::string out;
  packet_into(out, type, fill);
  return out;
}

// Reads fields off a reply's body; a read past its end sets `short_` and
// gives zero or empty from then on.
struct Cursor {
  std::string_view in;
  bool short_ = false;
  std::uint32_t u32() {
    if (in.size() < 4) {
      // Emptying `in` makes later reads fail too, so a caller can read several fields and test
      // `short_` once.
      short_ = true;
      in = {};
      return 0;
    }
    // Unsigned, so that a byte of 0x80 or more is not sign-extended into the higher bits.
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    in.remove_prefix(4);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  std::string str() {
    const std::uint32_t n = u32();
    // A failed u32 gives 0, which would pass for an empty string if `short_` were not tested.
    if (short_ || n > in.size()) {
      short_ = true;
      in = {};
      return {};
    }
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
};

const char* type_word(std::uint8_t t) {
  switch (t) {
    case kVersion: return "VERSION";
    case kStatus: return "STATUS";
    case kHandle: return "HANDLE";
    case kExtendedReply: return "EXTENDED_REPLY";
    default: return nullptr;
  }
}

std::string type_text(std::uint8_t t) {
  if (const char* w = type_word(t)) return w;
  return "type " + std::to_string(t);
}

}  // namespace

std::string init_packet() {
  return packet(kInit, [](std::string& o) { put_u32(o, 3); });
}

std::string open_packet(std::uint32_t id, std::string_view path, std::uint32_t permissions) {
  return packet(kOpen, [&](std::string& o) {
    put_u32(o, id);
    put_string(o, path);
    put_u32(o, kOpenWrite | kOpenCreate | kOpenTruncate);
    // The attribute flags announce which fields follow; with this bit alone, the server expects
    // just the permissions.
    put_u32(o, kAttrPermissions);
    put_u32(o, permissions);
  });
}

std::string close_packet(std::uint32_t id, std::string_view handle) {
  return packet(kClose, [&](std::string& o) {
    put_u32(o, id);
    put_string(o, handle);
  });
}

std::string remove_packet(std::uint32_t id, std::string_view path) {
  return packet(kRemove, [&](std::string& o) {
    put_u32(o, id);
    put_string(o, path);
  });
}

std::string fsync_packet(std::uint32_t id, std::string_view handle) {
  return packet(kExtended, [&](std::string& o) {
    put_u32(o, id);
    put_string(o, "fsync@openssh.com");
    put_string(o, handle);
  });
}

void write_packet(std::string& out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                  std::string_view data) {
  packet_into(out, kWrite, [&](std::string& o) {
    // Length, type, id, handle length, handle, offset, data length, data: 32768 bytes under a
    // 4-byte handle take 32797.
    o.reserve(4 + 1 + 4 + 4 + handle.size() + 8 + 4 + data.size());
    put_u32(o, id);
    put_string(o, handle);
    put_u64(o, offset);
    put_string(o, data);
  });
}

FailureText startup_printed_text(const FailureText& seen) {
  return "主机的启动文件在非交互会话中输出了文字，SFTP 无法使用（" + seen +
         "）：请让启动文件只在交互会话中输出";
}

ReadStep read_reply(std::string_view in) {
  ReadStep step;
  if (in.size() < 4) return step;
  Cursor head{in.substr(0, 4)};
  const std::uint32_t len = head.u32();
  // Tested before waiting for the body, so a nonsense length fails at once. Zero would leave no
  // type byte and make `len - 1` wrap.
  if (len < 1 || len > kMaxReply) {
    step.outcome = ReadStep::Outcome::Malformed;
    step.error = "a reply of " + std::to_string(len) + " bytes";
    // Text read as a length is always too large: even four tabs give 0x09090909, far above
    // kMaxReply.
    step.printed_text = std::all_of(in.begin(), in.begin() + 4, [](char ch) {
      const auto u = static_cast<unsigned char>(ch);
      return (u >= 0x20 && u < 0x7f) || (u >= '\t' && u <= '\r');
    });
    return step;
  }
  if (in.size() - 4 < len) return step;
  // Cut at this reply's end, so a bad string length cannot reach into the next reply in the
  // buffer.
  Cursor c{in.substr(5, len - 1)};
  Reply& r = step.reply;
  r.type = static_cast<std::uint8_t>(in[4]);
  if (r.type == kVersion) {
    r.version = c.u32();
    while (!c.short_ && !c.in.empty()) {
      std::string name = c.str();
      std::string data = c.str();
      if (!c.short_) r.extensions.emplace_back(std::move(name), std::move(data));
    }
  } else {
    r.id = c.u32();
    if (r.type == kStatus) {
      r.code = c.u32();
      // Servers of the first drafts end a STATUS after its code.
      if (!c.short_ && !c.in.empty()) r.message = c.str();
    } else if (r.type == kHandle) {
      r.handle = c.str();
    }
  }
  // One test covers all the reads above; the half-filled reply is reset before returning.
  if (c.short_) {
    step.outcome = ReadStep::Outcome::Malformed;
    step.error = "a " + type_text(r.type) + " reply cut short";
    step.reply = Reply{};
    return step;
  }
  step.outcome = ReadStep::Outcome::Reply;
  // Taken from the length, not from where the cursor stopped, so unread trailing fields are
  // skipped as well.
  step.consumed = 4 + static_cast<std::size_t>(len);
  return step;
}

std::string status_word(std::uint32_t code) {
  static const char* const words[] = {"Ok",           "Eof",          "NoSuchFile",    "PermissionDenied",
                                      "Failure",      "BadMessage",   "NoConnection",  "ConnectionLost",
                                      "OpUnsupported", "InvalidHandle", "NoSuchPath",   "FileAlreadyExists",
                                      "WriteProtect", "NoMedia"};
  // The code is the index, so the order of `words` matters: 3 gives "PermissionDenied", 14 gives
  // "status 14".
  if (code < sizeof words / sizeof *words) return words[code];
  return "status " + std::to_string(code);
}

std::optional<std::string> reply_problem(const Reply& r, std::uint32_t id, std::uint8_t want) {
  if (r.type == kVersion) return "a VERSION reply to request " + std::to_string(id);
  // Compared before the status, so another request's refusal is not reported as this one's.
  if (r.id != id)
    return "the server answered request " + std::to_string(r.id) + " where request " + std::to_string(id) +
           " was next";
  if (r.type == kStatus) {
    if (r.code == kStatusOk)
      return want == kStatus ? std::nullopt : std::optional<std::string>("an OK status where " + type_text(want) + " was due");
    // The words the library's client gave, so that a failure reads as before.
    return status_word(r.code) + ": SFTP server: " + (r.message.empty() ? status_word(r.code) : r.message);
  }
  if (r.type != want) return "a " + type_text(r.type) + " reply where " + type_text(want) + " was due";
  return std::nullopt;
}

}  // namespace brinvel::ssh::sftp_wire
