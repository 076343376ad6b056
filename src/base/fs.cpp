#include "base/fs.h"
#include "base/file_read.h"
#include "base/private_files.h"
#include <limits>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/log.h"

namespace brinvel::fs {
Status<> flush_to_disk(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return AppError::io(std::error_code(errno, std::generic_category()));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return AppError::io(std::error_code(e, std::generic_category()));
  return ok_unit();
}

namespace {

constexpr std::string_view kTempSuffix = ".brinvel-tmp";
// A temporary whose writer still seems alive (its pid was reused) is removed
// anyway once it is this old: no write takes that long.
constexpr auto kStaleTemp = std::chrono::hours(1);

std::string errno_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// Writers of one path within this process are serialised, so the backup
// always holds the content just before the latest write.
std::shared_ptr<std::mutex> path_lock(const stdfs::path& p) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto key = p.lexically_normal().string();
  auto& w = locks[key];
  if (auto s = w.lock()) return s;
  auto s = std::make_shared<std::mutex>();
  w = s;
  return s;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string random_tag() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
  char buf[40];
  auto n = std::snprintf(buf, sizeof buf, "%llx%llx", static_cast<unsigned long long>(counter.fetch_add(1)),
                         static_cast<unsigned long long>(rng() & 0xffffffffffULL));
  return std::string(buf, static_cast<size_t>(n));
}

// The files SQLite keeps beside a database while it is open, named after it:
// a database built under a temporary name has them under that name.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// Removes the temporaries in `dir` whose writers are gone and whose target's
// name `wanted` accepts, with their companions; a live writer's file (this
// process's or another's) is left to it. A temporary that is another name of
// its target itself (a creator stopped between linking it into place and
// removing it) goes whoever wrote it: the target keeps its own name.
void clean_temporaries_if(const stdfs::path& dir, const std::function<bool(std::string_view)>& wanted) {
  std::error_code ec;
  const stdfs::path folder = dir.empty() ? stdfs::path(".") : dir;
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string fname = it->path().filename().string();
    std::string_view rest(fname);
    bool companion = false;
    for (auto c : kCompanions)
      if (rest.ends_with(c) && rest.substr(0, rest.size() - c.size()).ends_with(kTempSuffix)) {
        rest.remove_suffix(c.size());
        companion = true;
        break;
      }
    if (!rest.ends_with(kTempSuffix)) continue;
    // "{target}.{pid}.{tag}.brinvel-tmp"
    rest.remove_suffix(kTempSuffix.size());
    auto tag_dot = rest.rfind('.');
    if (tag_dot == std::string_view::npos || tag_dot == 0) continue;
    // Only a name temporary_name gives is ours to remove: its tag is the hex
    // random_tag writes, its pid one the system can have. Anything else under
    // the suffix was made by someone else and is theirs.
    const std::string_view tag = rest.substr(tag_dot + 1);
    if (tag.empty() || tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    auto pid_dot = rest.rfind('.', tag_dot - 1);
    if (pid_dot == std::string_view::npos) continue;
    const std::string_view target = rest.substr(0, pid_dot);
    if (!wanted(target)) continue;
    pid_t pid = 0;
    auto [p, perr] = std::from_chars(rest.data() + pid_dot + 1, rest.data() + tag_dot, pid);
    if (perr != std::errc() || p != rest.data() + tag_dot || pid <= 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    struct stat target_st {};
    const bool second_name = !companion && st.st_nlink > 1 &&
                             ::lstat((folder / std::string(target)).c_str(), &target_st) == 0 &&
                             target_st.st_dev == st.st_dev && target_st.st_ino == st.st_ino;
    bool writer_gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    if (second_name || (pid != ::getpid() && (writer_gone || age > kStaleTemp))) ::unlink(it->path().c_str());
  }
}

void sync_dir(const stdfs::path& path) {
  (void)flush_to_disk(path.parent_path().empty() ? stdfs::path(".") : path.parent_path());
}

// Writes `bytes` under a fresh private temporary name and renames it over
// `path`. Failures carry errno's text; `step` tells which step failed.
enum class Step { Write, Refused, Replace };
struct Failure {
  Step step;
  FailureText reason;
};
std::optional<Failure> replace_file(const stdfs::path& path, const std::vector<std::string_view>& pieces,
                                    unsigned mode, bool durable, const std::function<bool()>& before_rename) {
  stdfs::path tmp = temporary_name(path);
  // Private until complete: nobody reads a half-written secret through it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failure{Step::Write, errno_text(errno)};
  bool ok = true;
  for (auto piece : pieces)
    if (ok) ok = write_all(fd, piece);
  int write_errno = errno;
  if (ok && ::fchmod(fd, mode) != 0) {
    ok = false;
    write_errno = errno;
  }
  if (ok && durable && ::fsync(fd) != 0) {
    ok = false;
    write_errno = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Failure{Step::Write, errno_text(write_errno)};
  }
  if (before_rename && !before_rename()) {
    ::unlink(tmp.c_str());
    return Failure{Step::Refused, kChangedDuringWrite};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Failure{Step::Replace, errno_text(e)};
  }
  if (durable) sync_dir(path);
  return std::nullopt;
}

// The file's bytes, nullopt when it does not exist; any other failure is an
// error, so an unreadable file is never taken for an absent one.
// A FIFO, a device or a folder where a file is rewritten is refused before
// it is read or replaced: opening a FIFO nobody writes never returns, a
// device such as /dev/zero never ends, and a rename over either would drop
// what a person put there (a link to /dev/null that discards the file).
enum class Use { Read, Write };

// The type of what a failed open met when it is no file to read: a socket's
// open fails (ENXIO) where a FIFO's and a device's succeed, and is named as they are.
std::optional<unsigned> unopenable_kind(const stdfs::path& path, int open_errno) {
  struct stat st {};
  if (open_errno != ENXIO || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode;
}

Status<> refuse_unless_regular(unsigned mode, Use use) {
  if (S_ISREG(mode)) return ok_unit();
  if (use == Use::Read) return AppError::io(std::string("不是普通文件，而是") + file_kind_word(mode) + "，未读取");
  // The replacing step's failure, as a rename over it would be.
  return AppError::replace_failed(std::string("不是普通文件，而是") + file_kind_word(mode) + "，未写入");
}

Result<std::optional<std::string>> read_if_present(const stdfs::path& path) {
  // O_NONBLOCK: the open of a FIFO waits for a writer otherwise.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return std::optional<std::string>{};
    if (auto mode = unopenable_kind(path, e)) return refuse_unless_regular(*mode, Use::Read).error();
    return AppError::io(std::error_code(e, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return AppError::io(std::error_code(e, std::generic_category()));
  }
  if (auto regular = refuse_unless_regular(st.st_mode, Use::Read); !regular.ok()) {
    ::close(fd);
    return regular.error();
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return AppError::io(std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

// "{name}.{pid}.{tag}.brinvel-tmp": the pid tells a later writer whether the
// file's writer is still running.
stdfs::path temporary_name(const stdfs::path& target) {
  return target.parent_path() / (target.filename().string() + "." + std::to_string(::getpid()) + "." + random_tag() +
                                 std::string(kTempSuffix));
}

namespace {

// The pid a decimal text names as to_string wrote it (no sign, no leading
// zero, within pid_t); none for any other text.
std::optional<pid_t> written_pid(std::string_view digits) {
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  auto [p, e] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (e != std::errc() || p != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool all_of_set(std::string_view text, std::string_view set) {
  return !text.empty() && text.find_first_not_of(set) == std::string_view::npos;
}

// The writer's pid when `rest` (what follows the target's name) is exactly
// the older name `older` gave a temporary of it.
std::optional<pid_t> older_temporary_pid(std::string_view rest, OlderTemporaries older) {
  constexpr std::string_view kDigits = "0123456789";
  switch (older) {
    case OlderTemporaries::None:
      return std::nullopt;
    case OlderTemporaries::KeyFile: {
      // ".tmp-{pid}-{tag}": the tag is 8 random bytes in lower-case hex.
      constexpr std::string_view kMark = ".tmp-";
      if (!rest.starts_with(kMark)) return std::nullopt;
      rest.remove_prefix(kMark.size());
      const auto dash = rest.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const auto tag = rest.substr(dash + 1);
      if (tag.size() != 16 || !all_of_set(tag, "0123456789abcdef")) return std::nullopt;
      return written_pid(rest.substr(0, dash));
    }
    case OlderTemporaries::DatabaseBuild: {
      // ".new-{pid}.{n}", n a count of the builds of that process.
      constexpr std::string_view kMark = ".new-";
      if (!rest.starts_with(kMark)) return std::nullopt;
      rest.remove_prefix(kMark.size());
      for (auto c : kCompanions)
        if (rest.ends_with(c)) {
          rest.remove_suffix(c.size());
          break;
        }
      const auto dot = rest.find('.');
      if (dot == std::string_view::npos || !all_of_set(rest.substr(dot + 1), kDigits)) return std::nullopt;
      return written_pid(rest.substr(0, dot));
    }
  }
  return std::nullopt;
}

// Removes the files beside `target` that carry the older name `older` of its
// temporaries, exactly, and whose writer is gone. No build of this program
// writes such a name any more, so a live pid is someone else's file.
void clean_older_temporaries(const stdfs::path& target, OlderTemporaries older) {
  if (older == OlderTemporaries::None) return;
  const std::string name = target.filename().string();
  const stdfs::path folder = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  std::vector<stdfs::path> gone;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string fname = it->path().filename().string();
    if (fname.size() <= name.size() || !fname.starts_with(name)) continue;
    const auto pid = older_temporary_pid(std::string_view(fname).substr(name.size()), older);
    if (!pid) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::kill(*pid, 0) != 0 && errno == ESRCH) gone.push_back(it->path());
  }
  for (const auto& f : gone) ::unlink(f.c_str());
}

}  // namespace

void clean_leftovers(const stdfs::path& target, OlderTemporaries older) {
  const std::string name = target.filename().string();
  clean_temporaries_if(target.parent_path(), [&](std::string_view t) { return t == name; });
  clean_older_temporaries(target, older);
}

Result<bool> link_into_place(const stdfs::path& temporary, const stdfs::path& target) {
  const int linked = ::link(temporary.c_str(), target.c_str());
  const int e = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && e == EEXIST) return false;
  if (linked != 0) return AppError::io(std::error_code(e, std::generic_category()));
  if (auto flushed = flush_to_disk(target.parent_path().empty() ? stdfs::path(".") : target.parent_path());
      !flushed.ok())
    log::warn("brinvel_lib", "新文件所在目录未能写入磁盘: " + target.string() + ": " + flushed.error().text());
  return true;
}

std::optional<stdfs::path> private_user_dir(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  stdfs::path base = runtime && *runtime == '/' ? stdfs::path(runtime) : stdfs::temp_directory_path(ec);
  if (ec || base.empty()) return std::nullopt;
  auto dir = base / ("brinvel-" + std::string(name) + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // Someone else's directory (or a link planted in a shared /tmp) is not used.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
    return std::nullopt;
  return dir;
}

namespace {
std::mutex private_roots_mu;
std::vector<stdfs::path>& private_roots() {
  static std::vector<stdfs::path> roots;
  return roots;
}
}  // namespace

Status<> ensure_private_dir(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return AppError::create_dir_failed(AppError::io_message(ec));
  if (::chmod(dir.c_str(), 0700) != 0)
    return err(AppError::io_message(std::error_code(errno, std::generic_category())));
  auto normal = dir.lexically_normal();
  std::lock_guard lk(private_roots_mu);
  auto& roots = private_roots();
  if (std::find(roots.begin(), roots.end(), normal) == roots.end()) roots.push_back(std::move(normal));
  return ok_unit();
}

bool under_private_root(const stdfs::path& path) {
  const auto p = path.lexically_normal();
  std::lock_guard lk(private_roots_mu);
  for (const auto& root : private_roots()) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end() && q != p.end(); ++r, ++q) {
      if (r->empty()) break;  // a trailing separator
      if (*r != *q) break;
    }
    if ((r == root.end() || r->empty()) && q != p.end()) return true;
  }
  return false;
}

unsigned new_file_mode_at(const stdfs::path& path, unsigned mode) {
  return under_private_root(path) ? 0600u : mode;
}

int open_private(const stdfs::path& path, int flags) {
  return ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
}

Status<> create_private_file(const stdfs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(AppError::io_message(std::error_code(errno, std::generic_category())));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return err(AppError::io_message(std::error_code(e, std::generic_category())));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return err(AppError::io_message(std::error_code(e, std::generic_category())));
  }
  return ok_unit();
}

namespace {

// The lock file that serialises this program's own updates of `path`: in a
// private per-user directory, so nothing is added beside the agent's files.
std::optional<stdfs::path> update_lock_path(const stdfs::path& path) {
  auto dir = private_user_dir("locks");
  if (!dir) return std::nullopt;
  std::error_code ec;
  auto key = stdfs::absolute(path, ec).lexically_normal().string();
  if (ec) key = path.lexically_normal().string();
  return *dir / (hash::sha256_hex(key).substr(0, 32) + ".lock");
}

class FileLock {
 public:
  explicit FileLock(const stdfs::path& path) {
    auto lock = update_lock_path(path);
    if (!lock) {
      log::warn("brinvel_lib", "无法建立写锁目录，仅靠改动检测保护 " + path.string());
      return;
    }
    fd_ = ::open(lock->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

Status<> check_project_path(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return AppError::invalid_input("项目路径必须是绝对路径: " + std::string(path));
  return ok_unit();
}

void clean_temporaries(const stdfs::path& dir, std::string_view name_prefix) {
  clean_temporaries_if(dir, [&](std::string_view target) { return target.starts_with(name_prefix); });
}

stdfs::path link_target(const stdfs::path& path) {
  stdfs::path at = path;
  // A loop of links ends as the last name reached, which its writer finds it cannot look at.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    stdfs::path next = stdfs::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

Status<> write_file_atomic(const stdfs::path& link, std::string_view bytes, const AtomicWriteOptions& options) {
  return write_file_atomic(link, std::vector<std::string_view>{bytes}, options);
}

Status<> write_file_atomic(const stdfs::path& link, const std::vector<std::string_view>& pieces,
                           const AtomicWriteOptions& options) {
  const stdfs::path path = link_target(link);
  auto lock = path_lock(path);
  std::lock_guard guard(*lock);
  std::error_code ec;
  if (path.has_parent_path()) {
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return AppError::create_dir_failed(AppError::io_message(ec));
  }
  clean_leftovers(path);

  unsigned mode = new_file_mode_at(path, options.new_file_mode);
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  // A place that cannot be looked at (a loop of links, a folder that may not
  // be searched) is not an absent file: the rename would put the file over
  // the last link reached, breaking what the person set up.
  if (!exists && errno != ENOENT) return AppError::replace_failed(errno_text(errno));
  if (exists) {
    TRY(refuse_unless_regular(st.st_mode, Use::Write));
    mode = st.st_mode & 07777;
  }
  // A writer that asks for a new file without group or other bits writes a
  // secret: an existing file left open to others (by an editor, a umask, an
  // older version) is narrowed with its backup, so no writer has to remember
  // a second switch for the case it did not create the file.
  if ((options.new_file_mode & 077) == 0) mode &= ~077u;
  if (options.private_file) mode = 0600;

  if (exists && options.backup) {
    // The backup goes through the same temporary-and-rename path, so a kill
    // never leaves a truncated backup in place of a good one.
    stdfs::path bak = path.parent_path() / (path.filename().string() + ".bak");
    auto old = read_if_present(path);
    std::optional<FailureText> why;
    if (!old.ok()) {
      why = old.error().message();
    } else if (*old) {
      clean_leftovers(bak);
      if (auto f = replace_file(bak, {**old}, mode, options.durable, nullptr)) why = f->reason;
    }
    if (why) log::warn("brinvel_lib", "备份 " + path.string() + " → " + bak.string() + " 失败: " + *why);
  }

  if (auto f = replace_file(path, pieces, mode, options.durable, options.before_rename)) {
    switch (f->step) {
      case Step::Write: return AppError::write_failed(f->reason);
      case Step::Refused: return AppError::conflict(kChangedDuringWrite);
      case Step::Replace: return AppError::replace_failed(f->reason);
    }
  }
  return ok_unit();
}

Result<bool> update_file(const stdfs::path& link, const FileEdit& edit, const UpdateOptions& options) {
  const stdfs::path path = link_target(link);
  FileLock lock(path);
  for (int round = 0; round < std::max(1, options.attempts); ++round) {
    TRY_ASSIGN(auto current, read_if_present(path));
    TRY_ASSIGN(auto next, edit(current));
    // The same bytes again are no change: the file, its backup and its time stay.
    if (!next || (current && *next == *current)) return false;
    auto write = options.write;
    // Another writer (the agent itself) may have replaced the file since it
    // was read: then this round's edit would drop its change.
    write.before_rename = [&] {
      auto now = read_if_present(path);
      return now.ok() && *now == current;
    };
    auto w = write_file_atomic(path, *next, write);
    if (w.ok()) return true;
    if (w.error().kind() != AppError::Kind::Conflict) return w.error();
  }
  return AppError::conflict(kChangedDuringWrite);
}

std::string pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> json_file_text(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return err(std::string("序列化失败: ") + e.what());
  }
}

Status<> write_json_file_atomic(const stdfs::path& path, const Json& value) {
  TRY_ASSIGN(auto textv, json_file_text(value));
  return write_file_atomic(path, textv);
}

Status<> copy_file_atomic(const stdfs::path& from, const stdfs::path& to, AtomicWriteOptions options) {
  TRY_ASSIGN(auto bytes, read_file(from));
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return err(errno_text(errno));
  options.new_file_mode = st.st_mode & 0777;
  return write_file_atomic(to, bytes, options);
}

const char* file_kind_word(unsigned mode) {
  if (S_ISDIR(mode)) return "文件夹";
  if (S_ISFIFO(mode)) return "命名管道 (FIFO)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "设备文件";
  if (S_ISSOCK(mode)) return "套接字";
  if (S_ISREG(mode)) return "普通文件";
  return "特殊文件";
}

Result<std::string> read_file_bounded(const stdfs::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading blocks until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (auto mode = unopenable_kind(path, e)) return refuse_unless_regular(*mode, Use::Read).error();
    return err(errno_text(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return err(errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(std::string("不是普通文件，而是") + file_kind_word(st.st_mode) + "，未读取");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    ::close(fd);
    return err("文件过大（" + std::to_string(size) + " 字节，上限 " + std::to_string(max_bytes) + " 字节），未读取");
  }
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return err(errno_text(e));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    // A file that grows while it is read (a log, /proc) is bounded the same way.
    if (out.size() > max_bytes) {
      ::close(fd);
      return err("文件过大（超过 " + std::to_string(max_bytes) + " 字节），未读取");
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> read_settings_file(const stdfs::path& path) { return read_file_bounded(path, kSettingsFileLimit); }

Result<std::string> read_file(const stdfs::path& path) {
  return read_file_bounded(path, std::numeric_limits<std::uint64_t>::max());
}

namespace {

std::optional<bool> flock_listed(const stdfs::path& file, bool count_own) {
  // Only looked at, never taken: taking the lock even for a moment would make
  // an instance that starts just then miss its own lock and pick another number.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::nullopt;
  }
  auto table = read_file("/proc/locks");
  if (!table.ok()) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:02:1835 0 EOF"; a waiter's line has "->"
  // after the number and holds nothing.
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const long own = static_cast<long>(::getpid());
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where)) continue;
    if (kind == "FLOCK" && where == id && (count_own || pid != own)) return true;
  }
  return false;
}

}  // namespace

std::optional<bool> lock_held_elsewhere(const stdfs::path& file) { return flock_listed(file, false); }
std::optional<bool> lock_held(const stdfs::path& file) { return flock_listed(file, true); }

}  // namespace brinvel::fs

namespace brinvel {
Status<> FailureSink<fs::ReportFile>::write(const std::filesystem::path& path, const FailureText& words) {
  return fs::write_file_atomic(path, words.shown(FailureText::Key()));
}
}  // namespace brinvel
