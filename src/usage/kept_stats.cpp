#include "usage/kept_stats.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cstdlib>
#include <deque>
#include <cstring>
#include <type_traits>

#include "base/fs.h"
#include "platform/paths.h"
#include "usage/prices.h"

namespace brinvel::usage {
namespace {

constexpr std::string_view kMagic = "brinvel token statistics\n";
// Raised with any change of the layout below or of what a file's figures mean.
constexpr std::uint64_t kFormat = 8;

// A digest against damage, not against an attacker: the file is the user's own.
// Given the bytes in pieces, as a kept file is written; `total` is their length.
class Digest {
 public:
  explicit Digest(size_t total) : h_(0x9e3779b97f4a7c15ull ^ total) {}
  void add(std::string_view b) {
    size_t i = 0;
    if (pending_ > 0) {
      while (pending_ < 8 && i < b.size()) word_[pending_++] = b[i++];
      if (pending_ < 8) return;
      mix_word(word_);
      pending_ = 0;
    }
    for (; i + 8 <= b.size(); i += 8) mix_word(b.data() + i);
    for (; i < b.size(); ++i) word_[pending_++] = b[i];
  }
  std::uint64_t finish() {
    std::uint64_t h = h_;
    for (size_t i = 0; i < pending_; ++i) h = (h ^ static_cast<unsigned char>(word_[i])) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
  }

 private:
  void mix_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h_ = (h_ ^ w) * 0xff51afd7ed558ccdull;
    h_ ^= h_ >> 32;
  }
  std::uint64_t h_;
  char word_[8] = {};
  size_t pending_ = 0;
};

std::uint64_t digest(std::string_view bytes) {
  Digest d(bytes.size());
  d.add(bytes);
  return d.finish();
}

// Counts and lengths are written in seven-bit groups (most are small: a
// reply's tokens, a string's length), the structure's own fields and the
// prices' doubles in eight bytes.
class Writer {
 public:
  std::string out;
  void fixed(std::uint64_t v) {
    char b[8];
    std::memcpy(b, &v, 8);
    out.append(b, 8);
  }
  void var(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  void i64(std::int64_t v) { var((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    fixed(bits);
  }
  void str(std::string_view s) {
    var(s.size());
    out.append(s);
  }

  // A record through its declared fields (records.h), in their order.
  template <class T>
  void put(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) str(v);
    else if constexpr (std::is_same_v<T, double>) f64(v);
    else if constexpr (std::is_integral_v<T>) var(static_cast<std::uint64_t>(v));
    else if constexpr (requires { v.begin(); v.size(); }) {
      var(v.size());
      for (const auto& e : v) put(e);
    } else {
      std::apply([&](const auto&... f) { (put(v.*(f.member)), ...); }, T::fields);
    }
  }
  void session(const SessionTokenStats& s) {
    put(s);
    // The days are no declared field (they are never sent) but a kept file needs them.
    var(s.daily_breakdown.size());
    for (const auto& [date, d] : s.daily_breakdown) put(d);
  }
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool bad = false;
  bool at_end() const { return p_ == b_.size(); }
  size_t left() const { return b_.size() - p_; }
  std::string_view rest() const { return b_.substr(p_); }
  std::uint64_t fixed() {
    if (b_.size() - p_ < 8) return fail();
    std::uint64_t v;
    std::memcpy(&v, b_.data() + p_, 8);
    p_ += 8;
    return v;
  }
  std::uint64_t var() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == b_.size()) return fail();
      const auto c = static_cast<unsigned char>(b_[p_++]);
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    return fail();
  }
  std::int64_t i64() {
    const std::uint64_t z = var();
    return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  double f64() {
    std::uint64_t bits = fixed();
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  std::string_view view() {
    std::uint64_t n = var();
    if (n > b_.size() - p_) {
      fail();
      return {};
    }
    auto s = b_.substr(p_, n);
    p_ += n;
    return s;
  }
  void skip(size_t n) {
    if (n > b_.size() - p_) fail();
    else p_ += n;
  }
  // A count of items of a byte or more each: more than the bytes left could hold is damage.
  std::uint64_t count() {
    std::uint64_t n = var();
    return n > b_.size() - p_ ? fail() : n;
  }

  template <class T>
  void get(T& v) {
    if constexpr (std::is_same_v<T, std::string>) v = std::string(view());
    else if constexpr (std::is_same_v<T, double>) v = f64();
    else if constexpr (std::is_same_v<T, bool>) v = var() != 0;
    else if constexpr (std::is_integral_v<T>) v = static_cast<T>(var());
    else if constexpr (requires { v.push_back(std::declval<typename T::value_type>()); }) {
      const auto n = count();
      v.clear();
      v.reserve(n);
      for (std::uint64_t i = 0; i < n && !bad; ++i) get(v.emplace_back());
    } else {
      std::apply([&](const auto&... f) { (get(v.*(f.member)), ...); }, T::fields);
    }
  }
  void session(SessionTokenStats& s) {
    get(s);
    const auto days = count();
    for (std::uint64_t i = 0; i < days && !bad; ++i) {
      DailyStat d;
      get(d);
      s.daily_breakdown[d.date] = std::move(d);
    }
  }

 private:
  std::uint64_t fail() {
    bad = true;
    p_ = b_.size();
    return 0;
  }
  std::string_view b_;
  size_t p_ = 0;
};

// A file's part: its key, then what an overview reads (read_file_figures),
// its replies (their days by number in the file's table of days), and last
// the read mark, which only reading on a grown file needs.
void put_file(Writer& w, const KeptFile& k) {
  w.str(k.path);
  w.var(k.size);
  w.i64(k.mtime_sec);
  w.i64(k.mtime_nsec);
  const FileStats& f = *k.stats;
  w.session(f.session);
  w.var(f.request_models.size());
  for (const auto& [name, m] : f.request_models) {
    w.str(name);
    w.put(m);
  }
  w.var(f.subagent ? 1 : 0);
  w.str(f.cwd);
  w.var(f.agent_count ? 1 : 0);
  if (const auto& a = f.agent_count) {
    w.f64(a->cost_usd);
    w.var(a->in);
    w.var(a->out);
    w.var(a->cache_creation);
    w.var(a->cache_read);
    w.str(a->date);
  }
  std::vector<std::string_view> dates;
  std::vector<std::uint64_t> date_of(f.replies.size());
  for (size_t i = 0; i < f.replies.size(); ++i) {
    const std::string_view d = f.replies[i].date;
    // Replies come in time order: their day is nearly always the last one met.
    size_t at = dates.size();
    while (at > 0 && dates[at - 1] != d) --at;
    if (at == 0) {
      dates.push_back(d);
      at = dates.size();
    }
    date_of[i] = at - 1;
  }
  w.var(dates.size());
  for (auto d : dates) w.str(d);
  w.var(f.replies.size());
  for (size_t i = 0; i < f.replies.size(); ++i) {
    const auto& r = f.replies[i];
    w.str(r.key);
    w.var(date_of[i]);
    w.var(r.in);
    w.var(r.out);
    w.var(r.cache_creation);
    w.var(r.cache_read);
    w.f64(r.cost);
    w.var(r.copied ? 1 : 0);
  }
  const auto& m = f.mark;
  w.var(m.offset);
  w.fixed(m.head);
  w.fixed(m.tail);
  w.str(m.model);
  w.str(m.session_model);
  w.var(m.seen_ids.size());
  for (const auto& id : m.seen_ids) w.str(id);
  w.var(m.codex_total ? 1 : 0);
  w.var(m.codex_total ? m.codex_total->first : 0);
  w.var(m.codex_total ? m.codex_total->second : 0);
  w.var(m.codex_title);
}

// The part's key and the figures before the replies.
void get_head(Reader& r, KeptFile& k, FileFigures& out) {
  k.path = std::string(r.view());
  k.size = r.var();
  k.mtime_sec = r.i64();
  k.mtime_nsec = r.i64();
  FileStats& f = out.head;
  r.session(f.session);
  for (auto n = r.count(); n > 0 && !r.bad; --n) {
    std::string name(r.view());
    ModelStat m;
    r.get(m);
    f.request_models.emplace(std::move(name), std::move(m));
  }
  f.subagent = r.var() != 0;
  f.cwd = std::string(r.view());
  if (r.var() != 0) {
    FileStats::AgentCount a;
    a.cost_usd = r.f64();
    a.in = r.var();
    a.out = r.var();
    a.cache_creation = r.var();
    a.cache_read = r.var();
    a.date = std::string(r.view());
    f.agent_count = std::move(a);
  }
  const auto days = r.count();
  out.dates.reserve(days);
  for (std::uint64_t i = 0; i < days && !r.bad; ++i) out.dates.push_back(r.view());
  out.reply_count = r.count();
  out.replies = r.rest();
}

bool get_reply(Reader& r, const std::vector<std::string_view>& dates, ReplyView& v) {
  v.key = r.view();
  const auto day = r.var();
  v.in = r.var();
  v.out = r.var();
  v.cache_creation = r.var();
  v.cache_read = r.var();
  v.cost = r.f64();
  v.copied = r.var() != 0;
  if (r.bad || day >= dates.size()) return false;
  v.date = dates[day];
  return true;
}

std::optional<KeptFile> get_file(std::string_view part, size_t& used) {
  Reader r(part);
  KeptFile k;
  FileFigures figures;
  get_head(r, k, figures);
  if (r.bad) return std::nullopt;
  auto f = std::make_shared<FileStats>(std::move(figures.head));
  f->replies.reserve(figures.reply_count);
  ReplyView v;
  for (std::uint64_t i = 0; i < figures.reply_count; ++i) {
    if (!get_reply(r, figures.dates, v)) return std::nullopt;
    f->replies.push_back(ClaudeReply{std::string(v.key), std::string(v.date), v.in, v.out, v.cache_creation,
                                     v.cache_read, v.cost, v.copied});
  }
  auto& m = f->mark;
  m.offset = r.var();
  m.head = r.fixed();
  m.tail = r.fixed();
  m.model = std::string(r.view());
  m.session_model = std::string(r.view());
  const auto ids = r.count();
  m.seen_ids.reserve(ids);
  for (std::uint64_t i = 0; i < ids && !r.bad; ++i) m.seen_ids.emplace_back(r.view());
  const bool total = r.var() != 0;
  const auto total_in = r.var(), total_out = r.var();
  if (total) m.codex_total.emplace(total_in, total_out);
  m.codex_title = static_cast<std::uint8_t>(std::min<std::uint64_t>(r.var(), 2));
  if (r.bad) return std::nullopt;
  used = part.size() - r.left();
  k.stats = std::move(f);
  return k;
}

std::string file_identity(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::string(path) + ":-";
  return std::string(path) + ':' + std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ino);
}

}  // namespace

std::string kept_stats_context() {
  std::string c = "format=" + std::to_string(kFormat) + "\nprices=" + std::to_string(kPriceTablesVersion) + "\n";
  // The zone that cuts the days: TZ as given, and the zone file it resolves
  // to (a changed file is a changed rule).
  const char* tz = std::getenv("TZ");
  c += "TZ=";
  c += tz ? tz : "<unset>";
  c += '\n';
  std::string zone_file = "/etc/localtime";
  if (tz && *tz) {
    std::string_view name = *tz == ':' ? tz + 1 : tz;
    if (!name.empty() && name.front() == '/') zone_file = std::string(name);
    else {
      const char* dir = std::getenv("TZDIR");
      zone_file = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + std::string(name);
    }
  }
  std::error_code ec;
  auto target = std::filesystem::canonical(zone_file, ec);
  c += file_identity(ec ? zone_file.c_str() : target.c_str());
  return c;
}

std::optional<std::filesystem::path> kept_stats_file(Agent agent) {
  auto dir = platform::app_cache_dir();
  if (!dir) return std::nullopt;
  return *dir / (agent == Agent::ClaudeCode ? "token-stats-claude-code.bin" : "token-stats-codex.bin");
}

namespace {

// A kept file's bytes as pieces: its head, each file's part (those already
// encoded as they are) and the digest of them all.
struct KeptPieces {
  std::string head, tail;
  std::deque<std::string> made;
  std::vector<std::string_view> pieces;
};

void kept_pieces(std::string_view context, const KeptStats& kept, KeptPieces& out) {
  // The head (the overview, what a repeated request needs) has a digest of
  // its own, so that it is read without the files' part; the whole file has
  // another at its end.
  Writer w;
  w.out.append(kMagic);
  w.fixed(kFormat);
  w.str(context);
  const size_t length_at = w.out.size();
  w.fixed(0);
  const size_t overview_at = w.out.size();
  w.var(kept.overview ? 1 : 0);
  if (kept.overview) {
    w.fixed(kept.overview->first);
    w.put(kept.overview->second);
  }
  const std::uint64_t overview_length = w.out.size() - overview_at;
  std::memcpy(w.out.data() + length_at, &overview_length, 8);
  w.fixed(digest(w.out));
  // The whole file's length, so that one cut short or grown is told without reading it all.
  const size_t total_at = w.out.size();
  w.fixed(0);
  size_t files = 0;
  for (const auto& k : kept.files) files += k.stats || k.encoded ? 1 : 0;
  w.fixed(files);
  out.head = std::move(w.out);
  out.pieces.push_back(out.head);
  std::uint64_t total = out.head.size() + 8;
  for (const auto& k : kept.files) {
    if (!k.stats && !k.encoded) continue;
    const std::string_view part = k.encoded ? *k.encoded : std::string_view(out.made.emplace_back(encode_kept_file(k)));
    out.pieces.push_back(part);
    total += part.size();
  }
  std::memcpy(out.head.data() + total_at, &total, 8);
  Digest d(static_cast<size_t>(total - 8));
  for (auto p : out.pieces) d.add(p);
  const std::uint64_t sum = d.finish();
  out.tail.assign(reinterpret_cast<const char*>(&sum), 8);
  out.pieces.push_back(out.tail);
}

}  // namespace

KeptBytes::KeptBytes(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  bytes_ = *owned;
  owner_ = std::move(owned);
}

std::string encode_kept_stats(std::string_view context, const KeptStats& kept) {
  KeptPieces k;
  kept_pieces(context, kept, k);
  std::string out;
  size_t n = 0;
  for (auto p : k.pieces) n += p.size();
  out.reserve(n);
  for (auto p : k.pieces) out.append(p);
  return out;
}

std::string encode_kept_file(const KeptFile& file) {
  // Sized once from its parts (a little over), not grown by doubling: a scan
  // keeps one of these per file.
  const FileStats& f = *file.stats;
  size_t bound = 512 + file.path.size() + f.cwd.size() + f.session.session_id.size() + f.session.title.size() + f.session.project.size() +
                 f.session.last_modified.size() + f.session.model.size() + f.mark.model.size() +
                 f.mark.session_model.size() + 96 * f.session.daily_breakdown.size();
  for (const auto& [name, m] : f.request_models) bound += 64 + 2 * name.size();
  if (f.agent_count) bound += 80 + f.agent_count->date.size();
  for (const auto& r : f.replies) bound += 64 + r.key.size();
  for (const auto& id : f.mark.seen_ids) bound += 2 + id.size();
  Writer w;
  w.out.reserve(bound);
  // Its own length first: the parts of a kept file are found without decoding them.
  w.fixed(0);
  put_file(w, file);
  const std::uint64_t length = w.out.size() - 8;
  std::memcpy(w.out.data(), &length, 8);
  // Held until the count ends, one per file of the store: at its own size,
  // not the bound's (numbers take a byte or three, not the eight allowed for).
  w.out.shrink_to_fit();
  return std::move(w.out);
}

std::optional<KeptFile> decode_kept_file(std::string_view part) {
  Reader r(part);
  const auto length = r.fixed();
  if (r.bad || length != r.left()) return std::nullopt;
  size_t used = 0;
  auto k = get_file(part.substr(8), used);
  if (!k || used != length) return std::nullopt;
  return k;
}

std::optional<FileFigures> read_file_figures(std::string_view part) {
  if (part.size() < 8) return std::nullopt;
  Reader r(part.substr(8));
  KeptFile key;
  FileFigures f;
  get_head(r, key, f);
  if (r.bad) return std::nullopt;
  return f;
}

bool ReplyCursor::next(ReplyView& v) {
  if (left_ == 0) return false;
  Reader r(rest_);
  if (!get_reply(r, f_.dates, v)) {
    left_ = 0;
    return false;
  }
  rest_ = r.rest();
  --left_;
  return true;
}

std::optional<KeptStats> decode_kept_stats(std::string_view bytes, std::string_view context, KeptRead what) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Reader head(bytes.substr(kMagic.size()));
  if (head.fixed() != kFormat || head.view() != context) return std::nullopt;
  const std::uint64_t overview_length = head.fixed();
  if (head.bad || overview_length > head.left() || head.left() - overview_length < 16) return std::nullopt;
  const size_t overview_at = bytes.size() - head.left();
  const size_t head_end = overview_at + static_cast<size_t>(overview_length);
  std::uint64_t stored;
  std::memcpy(&stored, bytes.data() + head_end, 8);
  if (digest(bytes.substr(0, head_end)) != stored) return std::nullopt;
  std::uint64_t total;
  std::memcpy(&total, bytes.data() + head_end + 8, 8);
  if (total != bytes.size()) return std::nullopt;
  KeptStats kept;
  Reader r(bytes.substr(overview_at, static_cast<size_t>(overview_length)));
  if (r.var() != 0) {
    const auto fingerprint = r.fixed();
    TokenStatsOverview o;
    r.get(o);
    kept.overview = std::make_pair(fingerprint, std::move(o));
  }
  if (r.bad || !r.at_end()) return std::nullopt;
  if (what == KeptRead::Overview) return kept;
  const size_t files_at = head_end + 16;
  if (bytes.size() < files_at + 8) return std::nullopt;
  const auto body = bytes.substr(0, bytes.size() - 8);
  std::memcpy(&stored, bytes.data() + body.size(), 8);
  if (digest(body) != stored) return std::nullopt;
  Reader f(body.substr(files_at));
  const auto n = f.fixed();
  if (f.bad || n > f.left() / 8) return std::nullopt;
  kept.files.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto rest = f.rest();
    const auto length = f.fixed();
    if (f.bad || length > f.left()) return std::nullopt;
    const auto part = rest.substr(0, 8 + static_cast<size_t>(length));
    f.skip(static_cast<size_t>(length));
    KeptFile k;
    if (what == KeptRead::Figures) {
      auto decoded = decode_kept_file(part);
      if (!decoded) return std::nullopt;
      k = std::move(*decoded);
    } else {
      // The key alone: the figures are read in place when an overview needs them.
      Reader key(part.substr(8));
      k.path = std::string(key.view());
      k.size = key.var();
      k.mtime_sec = key.i64();
      k.mtime_nsec = key.i64();
      if (key.bad) return std::nullopt;
    }
    // Kept as they are, to be written again unchanged; the caller keeps `bytes` alive.
    k.encoded = KeptBytes(nullptr, part);
    kept.files.push_back(std::move(k));
  }
  if (!f.at_end()) return std::nullopt;
  return kept;
}

namespace {

// A kept file mapped into memory, unmapped when the last part viewing it goes.
struct Mapping {
  void* at = nullptr;
  size_t size = 0;
  Mapping(void* a, size_t n) : at(a), size(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(at, size); }
};

}  // namespace

std::optional<KeptStats> read_kept_stats(const std::filesystem::path& file, std::string_view context, KeptRead what) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Mapped, not copied: the overview alone touches the first pages only, and
  // the parts stay where they are (a file replaced later keeps its mapping).
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  auto mapping = std::make_shared<const Mapping>(map, size);
  // Read through once from the front (the digest), then by the parts in the same order.
  if (what != KeptRead::Overview) ::madvise(map, size, MADV_SEQUENTIAL);
  auto kept = decode_kept_stats(std::string_view(static_cast<const char*>(map), size), context, what);
  if (!kept) return std::nullopt;
  for (auto& f : kept->files) f.encoded = KeptBytes(mapping, *f.encoded);
  return kept;
}

Status<> write_kept_stats(const std::filesystem::path& file, std::string_view context, const KeptStats& kept) {
  // A cache: no backup, and no flush to disk (a torn file fails its digest).
  // In pieces: the files' parts are written from where they are kept, not joined first.
  KeptPieces k;
  kept_pieces(context, kept, k);
  return fs::write_file_atomic(file, k.pieces,
                               fs::AtomicWriteOptions{.backup = false, .new_file_mode = 0600, .durable = false});
}

}  // namespace brinvel::usage
