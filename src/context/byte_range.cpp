/*
 * Turns a Range header into one inclusive span of bytes inside a file of known size. The result is
 * written to the output only when the outcome is Partial.
 */
#include "context/byte_range.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace brinvel::context {
namespace {

// An open-ended range ("bytes=N-") is answered in pieces of at most this size,
// so that a large media file is never read whole for one request.
constexpr std::uint64_t kMaxOpenRange = 1024 * 1024;

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = text::trim(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // The whole text must be digits: a sign, a trailing letter or a value beyond 64 bits gives
  // nothing.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RangeOutcome parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = text::trim(header);
  if (!text::starts_with(header, "bytes=")) return RangeOutcome::Whole;
  auto spec = header.substr(6);
  spec = spec.substr(0, spec.find(','));
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Whole;
  auto first = text::trim(spec.substr(0, dash));
  auto last = text::trim(spec.substr(dash + 1));
  if (first.empty()) {
    auto n = parse_u64(last);
    if (!n) return RangeOutcome::Whole;
    if (*n == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    // "bytes=-500" asks for the last 500 bytes: of 2000 that is 1500 to 1999. Asking for more than
    // the file holds starts at 0.
    out.start = *n >= size ? 0 : size - *n;
    out.end = size - 1;
    return RangeOutcome::Partial;
  }
  auto s = parse_u64(first);
  if (!s) return RangeOutcome::Whole;
  std::optional<std::uint64_t> e;
  if (!last.empty()) {
    e = parse_u64(last);
    if (!e || *e < *s) return RangeOutcome::Whole;
  }
  // This also catches an empty file, so size - 1 below cannot wrap.
  if (*s >= size) return RangeOutcome::Unsatisfiable;
  out.start = *s;
  // "bytes=0-" on a 3000000-byte file ends at 1048575.
  out.end = e ? std::min(*e, size - 1) : std::min(size - 1, *s + kMaxOpenRange - 1);
  return RangeOutcome::Partial;
}

}  // namespace brinvel::context
