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
constexpr std::uint64_t kFormat = 2;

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

class Writer {
 public:
  std::string out;
  void u64(std::uint64_t v) {
    char b[8];
    std::memcpy(b, &v, 8);
    out.append(b, 8);
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    u64(bits);
  }
  void str(std::string_view s) {
    u64(s.size());
    out.append(s);
  }

  // A record through its declared fields (records.h), in their order.
  template <class T>
  void put(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) str(v);
    else if constexpr (std::is_same_v<T, double>) f64(v);
    else if constexpr (std::is_integral_v<T>) u64(static_cast<std::uint64_t>(v));
    else if constexpr (requires { v.begin(); v.size(); }) {
      u64(v.size());
      for (const auto& e : v) put(e);
    } else {
      std::apply([&](const auto&... f) { (put(v.*(f.member)), ...); }, T::fields);
    }
  }
  void session(const SessionTokenStats& s) {
    put(s);
    // The days are no declared field (they are never sent) but a kept file needs them.
    u64(s.daily_breakdown.size());
    for (const auto& [date, d] : s.daily_breakdown) put(d);
  }
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool bad = false;
  bool at_end() const { return p_ == b_.size(); }
  size_t left() const { return b_.size() - p_; }
  std::uint64_t u64() {
    if (b_.size() - p_ < 8) {
      bad = true;
      p_ = b_.size();
      return 0;
    }
    std::uint64_t v;
    std::memcpy(&v, b_.data() + p_, 8);
    p_ += 8;
    return v;
  }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64() {
    std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  std::string_view view() {
    std::uint64_t n = u64();
    if (n > b_.size() - p_) {
      bad = true;
      p_ = b_.size();
      return {};
    }
    auto s = b_.substr(p_, n);
    p_ += n;
    return s;
  }
  // A count of items of at least `min_bytes` each: more than the bytes left could hold is damage.
  std::uint64_t count(size_t min_bytes) {
    std::uint64_t n = u64();
    if (n > (b_.size() - p_) / min_bytes) {
      bad = true;
      p_ = b_.size();
      return 0;
    }
    return n;
  }

  template <class T>
  void get(T& v) {
    if constexpr (std::is_same_v<T, std::string>) v = std::string(view());
    else if constexpr (std::is_same_v<T, double>) v = f64();
    else if constexpr (std::is_same_v<T, bool>) v = u64() != 0;
    else if constexpr (std::is_integral_v<T>) v = static_cast<T>(u64());
    else if constexpr (requires { v.push_back(std::declval<typename T::value_type>()); }) {
      const auto n = count(8);
      v.clear();
      v.reserve(n);
      for (std::uint64_t i = 0; i < n && !bad; ++i) get(v.emplace_back());
    } else {
      std::apply([&](const auto&... f) { (get(v.*(f.member)), ...); }, T::fields);
    }
  }
  void session(SessionTokenStats& s) {
    get(s);
    const auto days = count(8);
    for (std::uint64_t i = 0; i < days && !bad; ++i) {
      DailyStat d;
      get(d);
      s.daily_breakdown[d.date] = std::move(d);
    }
  }

 private:
  std::string_view b_;
  size_t p_ = 0;
};

void put_file(Writer& w, const KeptFile& k) {
  w.str(k.path);
  w.u64(k.size);
  w.i64(k.mtime_sec);
  w.i64(k.mtime_nsec);
  const FileStats& f = *k.stats;
  w.session(f.session);
  w.u64(f.request_models.size());
  for (const auto& [name, m] : f.request_models) {
    w.str(name);
    w.put(m);
  }
  w.u64(f.replies.size());
  for (const auto& r : f.replies) {
    w.str(r.key);
    w.str(r.date);
    w.u64(r.in);
    w.u64(r.out);
    w.u64(r.cache_creation);
    w.u64(r.cache_read);
    w.f64(r.cost);
    w.u64(r.copied ? 1 : 0);
  }
  w.u64(f.subagent ? 1 : 0);
  w.str(f.cwd);
  const auto& m = f.mark;
  w.u64(m.offset);
  w.u64(m.head);
  w.u64(m.tail);
  w.str(m.model);
  w.str(m.session_model);
  w.u64(m.seen_ids.size());
  for (const auto& id : m.seen_ids) w.str(id);
}

KeptFile get_file(Reader& r) {
  KeptFile k;
  k.path = std::string(r.view());
  k.size = r.u64();
  k.mtime_sec = r.i64();
  k.mtime_nsec = r.i64();
  auto f = std::make_shared<FileStats>();
  r.session(f->session);
  for (auto n = r.count(16); n > 0 && !r.bad; --n) {
    std::string name(r.view());
    ModelStat m;
    r.get(m);
    f->request_models.emplace(std::move(name), std::move(m));
  }
  const auto replies = r.count(64);
  f->replies.reserve(replies);
  for (std::uint64_t i = 0; i < replies && !r.bad; ++i) {
    auto& c = f->replies.emplace_back();
    c.key = std::string(r.view());
    c.date = std::string(r.view());
    c.in = r.u64();
    c.out = r.u64();
    c.cache_creation = r.u64();
    c.cache_read = r.u64();
    c.cost = r.f64();
    c.copied = r.u64() != 0;
  }
  f->subagent = r.u64() != 0;
  f->cwd = std::string(r.view());
  auto& m = f->mark;
  m.offset = r.u64();
  m.head = r.u64();
  m.tail = r.u64();
  m.model = std::string(r.view());
  m.session_model = std::string(r.view());
  const auto ids = r.count(8);
  m.seen_ids.reserve(ids);
  for (std::uint64_t i = 0; i < ids && !r.bad; ++i) m.seen_ids.emplace_back(r.view());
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
  w.u64(kFormat);
  w.str(context);
  const size_t length_at = w.out.size();
  w.u64(0);
  const size_t overview_at = w.out.size();
  w.u64(kept.overview ? 1 : 0);
  if (kept.overview) {
    w.u64(kept.overview->first);
    w.put(kept.overview->second);
  }
  const std::uint64_t overview_length = w.out.size() - overview_at;
  std::memcpy(w.out.data() + length_at, &overview_length, 8);
  w.u64(digest(w.out));
  // The whole file's length, so that one cut short or grown is told without reading it all.
  const size_t total_at = w.out.size();
  w.u64(0);
  size_t files = 0;
  for (const auto& k : kept.files) files += k.stats ? 1 : 0;
  w.u64(files);
  out.head = std::move(w.out);
  out.pieces.push_back(out.head);
  std::uint64_t total = out.head.size() + 8;
  for (const auto& k : kept.files) {
    if (!k.stats) continue;
    const std::string& part = k.encoded ? *k.encoded : out.made.emplace_back(encode_kept_file(k));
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
  size_t bound = 512 + file.path.size() + f.cwd.size() + f.session.session_id.size() + f.session.project.size() +
                 f.session.last_modified.size() + f.session.model.size() + f.mark.model.size() +
                 f.mark.session_model.size() + 96 * f.session.daily_breakdown.size();
  for (const auto& [name, m] : f.request_models) bound += 64 + 2 * name.size();
  for (const auto& r : f.replies) bound += 80 + r.key.size() + r.date.size();
  for (const auto& id : f.mark.seen_ids) bound += 8 + id.size();
  Writer w;
  w.out.reserve(bound);
  put_file(w, file);
  return std::move(w.out);
}

std::optional<KeptStats> decode_kept_stats(std::string_view bytes, std::string_view context, bool with_files) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Reader head(bytes.substr(kMagic.size()));
  if (head.u64() != kFormat || head.view() != context) return std::nullopt;
  const std::uint64_t overview_length = head.u64();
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
  if (r.u64() != 0) {
    const auto fingerprint = r.u64();
    TokenStatsOverview o;
    r.get(o);
    kept.overview = std::make_pair(fingerprint, std::move(o));
  }
  if (r.bad || !r.at_end()) return std::nullopt;
  if (!with_files) return kept;
  const size_t files_at = head_end + 16;
  if (bytes.size() < files_at + 8) return std::nullopt;
  const auto body = bytes.substr(0, bytes.size() - 8);
  std::memcpy(&stored, bytes.data() + body.size(), 8);
  if (digest(body) != stored) return std::nullopt;
  Reader f(body.substr(files_at));
  const auto n = f.count(64);
  kept.files.reserve(n);
  for (std::uint64_t i = 0; i < n && !f.bad; ++i) {
    const size_t at = body.size() - f.left();
    kept.files.push_back(get_file(f));
    // Kept as they are, to be written again unchanged.
    if (!f.bad) kept.files.back().encoded = std::make_shared<const std::string>(body.substr(at, body.size() - f.left() - at));
  }
  if (f.bad || !f.at_end()) return std::nullopt;
  return kept;
}

std::optional<KeptStats> read_kept_stats(const std::filesystem::path& file, std::string_view context,
                                         bool with_files) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Mapped, not copied: the overview alone touches the first pages only, and
  // the whole file is mapped in one go (a fault per page costs more here
  // than decoding it).
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (with_files ? MAP_POPULATE : 0), fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::nullopt;
  auto kept = decode_kept_stats(std::string_view(static_cast<const char*>(map), size), context, with_files);
  ::munmap(map, size);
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
