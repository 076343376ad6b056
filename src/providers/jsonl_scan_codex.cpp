// The readers of one Codex rollout line: its structure indexed in one vector
// pass and the record walked over that index, not its bytes; and the look
// that passes over a line which cannot hold a message.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "providers/jsonl_scan.h"
#include "providers/jsonl_scan_parts.h"

namespace brinvel::providers {

namespace {

// The structure of one Codex rollout line, found in one pass: the place of
// every quote that opens or closes a string and of every brace, bracket,
// colon and comma outside strings, in order. The readers below walk these
// places instead of the bytes, so a record's long strings (tool output,
// reasoning, base instructions) cost one vector pass and nothing more.
struct CodexTape {
  std::string_view s;
  std::vector<std::uint32_t> at;
  size_t count = 0;

  void push(size_t p) { at[count++] = static_cast<std::uint32_t>(p); }
  // Room for a chunk's places (at most 64, and up to 7 written past them).
  void room() {
    if (at.size() < count + 72) at.resize(std::max<size_t>(at.size() * 2, count + 72));
  }
  // Takes the places of a chunk's mask, eight at a time: the loop's end is
  // then mispredicted once per eight places instead of once per chunk's
  // last place, and the places written past the mask's are overwritten.
  __attribute__((always_inline)) void push_mask(size_t base, std::uint64_t places) {
    room();
    std::uint32_t* out = at.data() + count;
    const size_t n = static_cast<size_t>(__builtin_popcountll(places));
    for (size_t k = 0; k < n; k += 8) {
      for (int j = 0; j < 8; ++j) {
        out[k + j] = static_cast<std::uint32_t>(base + static_cast<size_t>(__builtin_ctzll(places | (std::uint64_t{1} << 63))));
        places &= places - 1;
      }
    }
    count += n;
  }
  // Fills the places of `line`; false when a string never closes or the
  // line is too long to be indexed (the full reader takes it).
  bool build(std::string_view line);
  // Gives an index larger than common lines need back once its line is
  // done: a thread keeps at most 256 KiB of it between lines.
  void release() {
    if (at.size() > (size_t{1} << 16)) std::vector<std::uint32_t>().swap(at);
  }
};

bool codex_structural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }

#if defined(__x86_64__)
// The places of every chunk of 64 bytes, for processors that have AVX2:
// quotes not escaped (escaped_in_chunk), and the structural bytes outside
// strings (a running XOR of the quotes over the chunk marks its bytes
// inside strings). The last chunk is read from a copy padded with blanks.
// False when the line ends inside a string.
__attribute__((target("avx2,popcnt"))) bool codex_tape_avx2(CodexTape& t) {
  const std::string_view s = t.s;
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  const __m256i case_bit = _mm256_set1_epi8(0x20), open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}');
  const __m256i colon = _mm256_set1_epi8(':'), comma = _mm256_set1_epi8(',');
  std::uint64_t next_escaped = 0, in_string = 0;
  alignas(32) char padded[64];
  for (size_t i = 0; i < s.size(); i += 64) {
    const char* chunk = chunk_at(s, i, padded);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32));
    const std::uint64_t qm = chunk_mask(lo, hi, quote), bm = chunk_mask(lo, hi, backslash);
    const std::uint64_t quotes = qm & ~escaped_in_chunk(bm, next_escaped);
    const std::uint64_t inside = inside_strings(quotes, in_string);
    // '[' and ']' are '{' and '}' without the 0x20 bit.
    const __m256i lo_c = _mm256_or_si256(lo, case_bit), hi_c = _mm256_or_si256(hi, case_bit);
    const std::uint64_t structural = chunk_mask(lo_c, hi_c, open) | chunk_mask(lo_c, hi_c, close) |
                                     chunk_mask(lo, hi, colon) | chunk_mask(lo, hi, comma);
    const std::uint64_t places = quotes | (structural & ~inside);
    if (places) t.push_mask(i, places);
  }
  return in_string == 0;
}
// The same with 64-byte registers, whose compares give the chunk's masks
// at once: the last chunk is loaded masked (the bytes past the line read as
// zero, which is none of the bytes looked for), and the running XOR is one
// carry-less multiplication by a word of ones.
__attribute__((target("avx512f,avx512bw,pclmul,popcnt"))) bool codex_tape_avx512(CodexTape& t) {
  const std::string_view s = t.s;
  const __m512i quote = _mm512_set1_epi8('"'), backslash = _mm512_set1_epi8('\\');
  const __m512i case_bit = _mm512_set1_epi8(0x20), open = _mm512_set1_epi8('{'), close = _mm512_set1_epi8('}');
  const __m512i colon = _mm512_set1_epi8(':'), comma = _mm512_set1_epi8(',');
  const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
  std::uint64_t next_escaped = 0, in_string = 0;
  for (size_t i = 0; i < s.size(); i += 64) {
    const __m512i v = s.size() - i >= 64
                          ? _mm512_loadu_si512(s.data() + i)
                          : _mm512_maskz_loadu_epi8((std::uint64_t{1} << (s.size() - i)) - 1, s.data() + i);
    const std::uint64_t qm = _mm512_cmpeq_epi8_mask(v, quote), bm = _mm512_cmpeq_epi8_mask(v, backslash);
    const std::uint64_t quotes = qm & ~escaped_in_chunk(bm, next_escaped);
    const std::uint64_t inside =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(
            _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(quotes)), ones, 0))) ^
        in_string;
    in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    const __m512i folded = _mm512_or_si512(v, case_bit);
    const std::uint64_t structural = _mm512_cmpeq_epi8_mask(folded, open) | _mm512_cmpeq_epi8_mask(folded, close) |
                                     _mm512_cmpeq_epi8_mask(v, colon) | _mm512_cmpeq_epi8_mask(v, comma);
    const std::uint64_t places = quotes | (structural & ~inside);
    if (places) t.push_mask(i, places);
  }
  return in_string == 0;
}
#endif

bool CodexTape::build(std::string_view line) {
  s = line;
  count = 0;
  if (line.size() >= (size_t{1} << 31)) return false;
#if defined(__x86_64__)
  if (kHaveAvx512 && kHavePclmul) return codex_tape_avx512(*this);
  if (kHaveAvx2) return codex_tape_avx2(*this);
#endif
  // Byte by byte: a backslash escapes the byte after it, as in the chunks.
  bool escaped = false, inside = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((i & 63) == 0) room();
    const char c = line[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inside = !inside;
      push(i);
    } else if (!inside && codex_structural(c)) {
      push(i);
    }
  }
  return !inside;
}

// A value's place in a rollout line: where it starts, its kind (its first
// byte; 0 when absent), how often its key was met, and for a string its
// closing quote, for a container its first place in the tape.
struct CodexSlot {
  size_t pos = 0, end = 0, first = 0;
  char kind = 0;
  int seen = 0;
};

// A walk over a tape that assumes valid JSON and gives up (false) on
// anything it does not follow; it never reads outside the line or the tape.
struct CodexWalk {
  const CodexTape& t;
  size_t k = 0;  // the next place

  char at_place(size_t i) const { return t.s[t.at[i]]; }
  // Where the value after place k - 1 starts (after blanks); npos at the end.
  size_t value_start() const {
    size_t q = k ? t.at[k - 1] + 1 : 0;
    while (q < t.s.size() && json_blank(t.s[q])) ++q;
    return q < t.s.size() ? q : std::string_view::npos;
  }
  // Passes the container opening at place k.
  bool skip_container() {
    int depth = 0;
    for (; k < t.count; ++k) {
      const char c = at_place(k);
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++k;
        return true;
      }
    }
    return false;
  }
  // Passes the value after place k - 1, noting it in `slot` when given.
  bool value(CodexSlot* slot) {
    const size_t q = value_start();
    if (q == std::string_view::npos) return false;
    const char c = t.s[q];
    if (slot) {
      slot->pos = q;
      slot->kind = c;
      slot->first = k;
      ++slot->seen;
    }
    if (c == '"') {
      if (k + 1 >= t.count || t.at[k] != q) return false;
      if (slot) slot->end = t.at[k + 1];
      k += 2;
      return true;
    }
    if (c == '{' || c == '[') return k < t.count && t.at[k] == q && skip_container();
    // A number, true, false or null: no place of its own.
    return !codex_structural(c);
  }
  // Enters the container opening with `open` at place k; `empty` when it
  // closes at once (its closing byte is then passed too).
  bool enter(char open, char close, bool& empty) {
    empty = false;
    if (k >= t.count || at_place(k) != open) return false;
    ++k;
    if (const size_t q = value_start(); q != std::string_view::npos && t.s[q] == close) {
      if (k >= t.count || t.at[k] != q) return false;
      ++k;
      empty = true;
    }
    return true;
  }
  // After an item: passes the comma before the next one (`more`) or the
  // container's closing byte.
  bool after_item(char close, bool& more) {
    if (k >= t.count) return false;
    const char c = at_place(k++);
    more = c == ',';
    return more || c == close;
  }
  // Walks the members of the object opening at place k: member(key) is
  // called with k after the colon and must pass the value.
  template <class F>
  bool object(F&& member) {
    bool empty, more = true;
    if (!enter('{', '}', empty)) return false;
    if (empty) return true;
    while (more) {
      if (k + 2 >= t.count || at_place(k) != '"' || at_place(k + 2) != ':') return false;
      const std::string_view key = t.s.substr(t.at[k] + 1, t.at[k + 1] - t.at[k] - 1);
      for (char c : key)
        if (c == '\\') return false;  // escaped keys: the full reader reads them
      k += 3;
      if (!member(key) || !after_item('}', more)) return false;
    }
    return true;
  }
  // Walks the items of the array opening at place k: item() is called with
  // k after the bracket or comma before the item and must pass it.
  template <class F>
  bool array(F&& item) {
    bool empty, more = true;
    if (!enter('[', ']', empty)) return false;
    if (empty) return true;
    while (more)
      if (!item() || !after_item(']', more)) return false;
    return true;
  }
};

// The tape of the line being read, one per thread, kept from line to line.
CodexTape& codex_tape() {
  thread_local CodexTape tape;
  return tape;
}

// Walks a Codex rollout record: its top-level "type" and "timestamp", its
// "payload", and, when it is an object, those of the payload's members
// `inner(key)` gives a slot for. A payload met after a type written without
// escapes that is none of `read_payload_of` is passed over whole (a record
// is mostly its payload). False for shapes left to the full reader (a
// repeated key among these, an escaped key, anything after the object).
template <class Inner>
bool walk_codex_record(const CodexTape& tape, CodexSlot& type, CodexSlot& timestamp, CodexSlot& payload,
                       std::initializer_list<std::string_view> read_payload_of, Inner&& inner) {
  CodexWalk w{tape};
  if (const size_t q = w.value_start(); q == std::string_view::npos || tape.count == 0 || tape.at[0] != q)
    return false;
  auto payload_read = [&] {
    if (type.kind != '"') return true;
    const std::string_view t = tape.s.substr(type.pos + 1, type.end - type.pos - 1);
    if (t.find('\\') != std::string_view::npos) return true;
    return std::find(read_payload_of.begin(), read_payload_of.end(), t) != read_payload_of.end();
  };
  bool walked = w.object([&](std::string_view key) {
    if (key == "type") return w.value(&type);
    if (key == "timestamp") return w.value(&timestamp);
    if (key == "payload") {
      const size_t q = w.value_start();
      if (q != std::string_view::npos && tape.s[q] == '{' && payload_read()) {
        payload.pos = q;
        payload.kind = '{';
        ++payload.seen;
        if (w.k >= tape.count || tape.at[w.k] != q) return false;
        return w.object([&](std::string_view k) { return w.value(inner(k)); });
      }
      return w.value(&payload);
    }
    return w.value(nullptr);
  });
  if (!walked || w.k != tape.count) return false;
  for (size_t q = tape.at[tape.count - 1] + 1; q < tape.s.size(); ++q)
    if (!json_blank(tape.s[q])) return false;
  return type.seen <= 1 && payload.seen <= 1 && timestamp.seen <= 1;
}

// The raw inside of the string noted in `slot`.
std::string_view slot_inside(std::string_view line, const CodexSlot& slot) {
  return line.substr(slot.pos + 1, slot.end - slot.pos - 1);
}

// Appends the text of the string noted in `slot` to `out`; false when it
// is undecodable.
bool append_slot_text(std::string& out, std::string_view line, const CodexSlot& slot) {
  return append_decoded_json_string(out, slot_inside(line, slot));
}

// The text of a string member noted in `slot`; none when the member is
// absent or no string, and `ok` false when it is undecodable.
std::optional<std::string> text_in_slot(std::string_view line, const CodexSlot& slot, bool& ok) {
  if (slot.kind != '"') return std::nullopt;
  std::string out;
  if (!append_slot_text(out, line, slot)) {
    ok = false;
    return std::nullopt;
  }
  return out;
}

// Whether the string member noted in `slot` reads `want`; a string written
// without escapes is compared as it stands. `ok` false when it is undecodable.
bool slot_reads(std::string_view line, const CodexSlot& slot, std::string_view want, bool& ok) {
  if (slot.kind != '"') return false;
  const std::string_view inside = slot_inside(line, slot);
  // An escape writes a character in more bytes than it takes: a string
  // no longer than `want` as written reads `want` only as written.
  if (inside.size() <= want.size()) return inside == want;
  if (std::none_of(inside.begin(), inside.end(), [](char c) { return c == '\\'; })) return false;
  auto text = text_in_slot(line, slot, ok);
  return text && *text == want;
}

}  // namespace

namespace {

// Where "message\"" or "\\u" starts first at or after `i`; npos when
// neither does. Both are looked for in one pass over the line (most lines
// hold neither), 32 starts a round where the processor has AVX2: a start is
// compared whole only where its first byte and the byte at its last
// place match.
#if defined(__x86_64__)
// The starts among 32 at `h` worth comparing whole.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t message_word_or_escape_starts(const char* h) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 1));
  const __m256i a7 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 7));
  const __m256i word = _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('m')),
                                        _mm256_cmpeq_epi8(a7, _mm256_set1_epi8('"')));
  const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('\\')),
                                          _mm256_cmpeq_epi8(a1, _mm256_set1_epi8('u')));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(word, escape)));
}

__attribute__((target("avx2"))) size_t message_word_or_escape_avx2(std::string_view s, size_t i) {
  auto first = [](std::string_view in, size_t base, std::uint32_t mask) {
    for (; mask; mask &= mask - 1) {
      const size_t at = base + static_cast<size_t>(__builtin_ctz(mask));
      if (in[at] == '\\' || in.compare(at, 8, "message\"") == 0) return at;
    }
    return std::string_view::npos;
  };
  for (; i + 40 <= s.size(); i += 32)
    if (size_t at = first(s, i, message_word_or_escape_starts(s.data() + i)); at != std::string_view::npos) return at;
  // The last starts are read from a copy padded with zero bytes, which
  // neither word holds.
  alignas(32) char padded[80] = {};
  const size_t rest = s.size() - std::min(i, s.size());
  std::memcpy(padded, s.data() + i, rest);
  const std::string_view tail(padded, sizeof padded);
  for (size_t k = 0; k < rest; k += 32)
    if (size_t at = first(tail, k, message_word_or_escape_starts(padded + k)); at != std::string_view::npos && at < rest)
      return i + at;
  return std::string_view::npos;
}
#endif

size_t message_word_or_escape(std::string_view s, size_t i) {
#if defined(__x86_64__)
  if (kHaveAvx2) return message_word_or_escape_avx2(s, i);
#endif
  for (; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u') return i;
    if (s[i] == 'm' && s.compare(i, 8, "message\"") == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool codex_line_may_hold_message(std::string_view line) {
  for (size_t at = message_word_or_escape(line, 0); at != std::string_view::npos;
       at = message_word_or_escape(line, at + 1)) {
    if (line[at] == '\\') return true;
    size_t open;
    if (at >= 1 && line[at - 1] == '"') open = at - 1;
    else if (at >= 6 && line.compare(at - 6, 6, "\"user_") == 0) open = at - 6;
    else continue;
    // The type is a member's value: a colon comes before it. The word as
    // a key (an agent's reply event has a "message" member) gives nothing.
    size_t k = open;
    while (k > 0 && json_blank(line[k - 1])) --k;
    if (k > 0 && line[k - 1] == ':') return true;
  }
  return false;
}

bool read_codex_message(std::string_view line, CodexMessageBuffers& view) {
  view.has_text = view.has_timestamp = false;
  CodexTape& tape = codex_tape();
  CodexSlot type, payload, timestamp, inner_type, role, content, message;
  const bool walked = tape.build(line) &&
                      walk_codex_record(tape, type, timestamp, payload, {"response_item", "event_msg"},
                                        [&](std::string_view k) -> CodexSlot* {
                                          if (k == "type") return &inner_type;
                                          if (k == "role") return &role;
                                          if (k == "content") return &content;
                                          if (k == "message") return &message;
                                          return nullptr;
                                        }) &&
                      inner_type.seen <= 1 && role.seen <= 1 && content.seen <= 1 && message.seen <= 1;
  struct Release {
    CodexTape& t;
    ~Release() { t.release(); }
  } release{tape};
  if (!walked) return false;
  bool ok = true;
  // Each test decodes its string at most once, and only a string with escapes.
  const bool item = slot_reads(line, type, "response_item", ok);
  const bool event = !item && slot_reads(line, type, "event_msg", ok);
  const bool message_type = slot_reads(line, inner_type, "message", ok);
  const bool user_message = !message_type && slot_reads(line, inner_type, "user_message", ok);
  if (!ok) return false;
  // Both types must be texts for the record to be read at all.
  if (type.kind != '"' || inner_type.kind != '"') return true;
  if (payload.kind != '{') return true;
  std::string& text = view.text;
  text.clear();
  if (item && message_type) {
    if (slot_reads(line, role, "developer", ok) || !ok) return ok;
    // The texts of the content items that are text, joined by line feeds.
    if (content.kind == '[') {
      CodexWalk items{tape, content.first};
      bool any = false;
      const bool read = items.array([&] {
        const size_t q = items.value_start();
        if (q == std::string_view::npos || line[q] != '{') return items.value(nullptr);
        CodexSlot item_type, item_text;
        if (!items.object([&](std::string_view k) {
              if (k == "type") return items.value(&item_type);
              if (k == "text") return items.value(&item_text);
              return items.value(nullptr);
            }))
          return false;
        if (item_type.seen > 1 || item_text.seen > 1) return false;
        const bool text_item = slot_reads(line, item_type, "input_text", ok) ||
                               slot_reads(line, item_type, "output_text", ok) || slot_reads(line, item_type, "text", ok);
        if (!ok) return false;
        if (text_item && item_text.kind == '"') {
          // Each text decoded straight into the joined one.
          if (any) text.push_back('\n');
          any = true;
          if (!append_slot_text(text, line, item_text)) return false;
        }
        return true;
      });
      if (!read || !ok) return false;
      view.has_text = any;
    }
  } else if (event && user_message) {
    if (message.kind == '"') {
      if (!append_slot_text(text, line, message)) return false;
      view.has_text = true;
    }
  } else {
    return true;
  }
  if (timestamp.kind == '"') {
    view.timestamp.clear();
    if (!append_slot_text(view.timestamp, line, timestamp)) return false;
    view.has_timestamp = true;
  }
  return true;
}

std::optional<CodexMetaView> read_codex_meta(std::string_view line) {
  CodexTape& tape = codex_tape();
  CodexSlot type, timestamp, payload, id, cwd, inner_timestamp, provider;
  const bool walked = tape.build(line) &&
                      walk_codex_record(tape, type, timestamp, payload, {"session_meta"},
                                        [&](std::string_view k) -> CodexSlot* {
                                          if (k == "id") return &id;
                                          if (k == "cwd") return &cwd;
                                          if (k == "timestamp") return &inner_timestamp;
                                          if (k == "model_provider") return &provider;
                                          return nullptr;
                                        }) &&
                      id.seen <= 1 && cwd.seen <= 1 && inner_timestamp.seen <= 1 && provider.seen <= 1;
  tape.release();
  if (!walked) return std::nullopt;
  bool ok = true;
  CodexMetaView view;
  auto t = text_in_slot(line, type, ok);
  view.session_meta = t && *t == "session_meta";
  view.payload_object = payload.kind == '{';
  if (view.session_meta && view.payload_object) {
    view.id = text_in_slot(line, id, ok);
    view.cwd = text_in_slot(line, cwd, ok);
    view.timestamp = text_in_slot(line, inner_timestamp, ok);
    view.model_provider = text_in_slot(line, provider, ok);
  }
  if (!ok) return std::nullopt;
  return view;
}

}  // namespace brinvel::providers
