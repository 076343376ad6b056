#include "ssh/sftp.h"

#include <locale.h>
#include <wctype.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "base/runtime.h"
#include "base/text.h"
#include "ssh/pool.h"
#include "ssh/read_ahead.h"
#include "ssh/sftp_upload.h"
#include "ssh/sftp_wire.h"
#include "ssh/transfers.h"

namespace brinvel::ssh {

namespace {

// Unicode lower case of UTF-8 text, code point by code point.
std::u32string lower_code_points(const std::string& s) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) n = 4, cp = c & 0x07;
    else if (c >= 0xE0) n = 3, cp = c & 0x0F;
    else if (c >= 0xC0) n = 2, cp = c & 0x1F;
    if (n > 1) {
      if (i + n > s.size()) n = 1, cp = c;
      else
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp);
    i += n;
  }
  return out;
}

std::string sftp_strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

const char* status_name(int code) {
  switch (code) {
    case SSH_FX_OK: return "Ok";
    case SSH_FX_EOF: return "Eof";
    case SSH_FX_NO_SUCH_FILE: return "NoSuchFile";
    case SSH_FX_PERMISSION_DENIED: return "PermissionDenied";
    case SSH_FX_FAILURE: return "Failure";
    case SSH_FX_BAD_MESSAGE: return "BadMessage";
    case SSH_FX_NO_CONNECTION: return "NoConnection";
    case SSH_FX_CONNECTION_LOST: return "ConnectionLost";
    case SSH_FX_OP_UNSUPPORTED: return "OpUnsupported";
    case SSH_FX_INVALID_HANDLE: return "InvalidHandle";
    case SSH_FX_NO_SUCH_PATH: return "NoSuchPath";
    case SSH_FX_FILE_ALREADY_EXISTS: return "FileAlreadyExists";
    case SSH_FX_WRITE_PROTECT: return "WriteProtect";
    case SSH_FX_NO_MEDIA: return "NoMedia";
    default: return nullptr;
  }
}

// One SFTP session on its own channel; every request runs under the
// connection's lock, one at a time.
class Session {
 public:
  explicit Session(std::shared_ptr<LiveChannel> ch) : ch_(std::move(ch)) {}
  ~Session() {
    ch_->with_raw([this](ssh_session, ssh_channel, bool&) {
      if (sftp_) sftp_free(sftp_);  // frees the channel too
    });
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Status<> start() {
    Status<> result = ok_unit();
    ch_->with_raw([&](ssh_session s, ssh_channel c, bool& adopted) {
      if (ssh_channel_request_sftp(c) != SSH_OK) {
        result = err(std::string("请求 sftp 子系统失败（远端可能未启用 Subsystem sftp）: ") + ssh_get_error(s));
        return;
      }
      sftp_ = sftp_new_channel(s, c);
      if (!sftp_) {
        result = err(std::string("建立 SFTP 会话失败: ") + ssh_get_error(s));
        return;
      }
      adopted = true;
      if (sftp_init(sftp_) != SSH_OK) {
        // The library's words for a first reply whose length is text.
        const std::string said = error_text_locked(s);
        result = said.find("Invalid sftp packet size") != std::string::npos
                     ? err(sftp_wire::startup_printed_text(said))
                     : err(FailureText("建立 SFTP 会话失败: " + said));
      }
    });
    return result;
  }

  // `work` runs under the lock; on failure the text is the client's description.
  template <typename Work>
  auto run(Work work) {
    decltype(work(sftp_session{})) out{};
    ch_->with_raw([&](ssh_session s, ssh_channel, bool&) {
      session_ = s;
      out = work(sftp_);
      if (!ok_of(out)) last_error_ = error_text_locked(s);
    });
    return out;
  }
  const std::string& error() const { return last_error_; }
  // Until the channel holds `want` bytes of replies (see LiveChannel::await_output).
  LiveChannel::Awaited await_reply(std::size_t want) { return ch_->await_output(want); }

 private:
  static bool ok_of(int rc) { return rc == SSH_OK; }
  static bool ok_of(long n) { return n >= 0; }
  template <typename P>
  static bool ok_of(P* p) { return p != nullptr; }
  static bool ok_of(const std::optional<std::vector<SftpEntry>>& v) { return v.has_value(); }

  std::string error_text_locked(ssh_session s) const {
    std::string lib = ssh_get_error(s);
    if (sftp_) {
      if (const char* name = status_name(sftp_get_error(sftp_)); name && sftp_get_error(sftp_) != SSH_FX_OK)
        return std::string(name) + ": " + lib;
    }
    return lib;
  }

  std::shared_ptr<LiveChannel> ch_;
  sftp_session sftp_ = nullptr;
  ssh_session session_ = nullptr;
  std::string last_error_;  // peer's words: libssh's account of the last failed SFTP call
};

// How long a server may take to answer the greeting: it answers at once when
// it runs at all (the pool's reply limit).
constexpr int kGreetingLimitMs = 6000;

Result<std::unique_ptr<Session>> open_sftp_session(SshConnectionPool& pool, const std::string& host_id) {
  TRY(sftp_server_greets(pool, host_id, kGreetingLimitMs));
  TRY_ASSIGN(auto ch, pool.open_session_channel(host_id));
  auto session = std::make_unique<Session>(std::move(ch));
  TRY(session->start());
  return session;
}

SftpEntry entry_of(const std::string& cwd, sftp_attributes a) {
  SftpEntry e;
  e.name = a->name ? a->name : "";
  e.path = sftp_child_path(cwd, e.name);
  if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
    const auto type = a->permissions & 0170000;
    e.isDir = type == 0040000;
    e.isSymlink = type == 0120000;
    e.permissions = sftp_mode_text(a->permissions);
  }
  if (a->flags & SSH_FILEXFER_ATTR_SIZE) e.size = a->size;
  if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) e.mtime = a->mtime;
  return e;
}

}  // namespace

std::string sftp_list_target(const std::string& p) {
  if (p.empty() || p == "~") return ".";
  if (p.rfind("~/", 0) == 0) return p.substr(2);
  return p;
}

std::optional<std::string> sftp_parent_of(const std::string& cwd) {
  std::string s = sftp_strip_trailing_slashes(cwd);
  if (s.empty()) return std::nullopt;
  auto at = s.rfind('/');
  if (at == std::string::npos) return std::nullopt;
  if (at == 0) return std::string("/");
  return s.substr(0, at);
}

std::string sftp_child_path(const std::string& cwd, const std::string& name) {
  if (cwd == "/") return "/" + name;
  return sftp_strip_trailing_slashes(cwd) + "/" + name;
}

std::string sftp_mode_text(std::uint32_t perm) {
  const auto type = perm & 0170000;
  std::string out(1, type == 0120000 ? 'l' : type == 0040000 ? 'd' : '-');
  const char* letters = "rwx";
  for (int bit = 8; bit >= 0; --bit) out.push_back((perm >> bit) & 1 ? letters[(8 - bit) % 3] : '-');
  return out;
}

void sftp_sort_entries(std::vector<SftpEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const SftpEntry& a, const SftpEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return lower_code_points(a.name) < lower_code_points(b.name);
  });
}

Result<std::uint32_t> sftp_parse_mode(const std::string& mode) {
  const std::string t(text::trim(mode));
  const bool octal = !t.empty() && t.size() <= 4 && std::all_of(t.begin(), t.end(), [](char c) {
    return c >= '0' && c <= '7';
  });
  if (!octal) return err("权限格式不正确：" + mode + "（应为 3-4 位八进制，如 755）");
  return static_cast<std::uint32_t>(std::stoul(t, nullptr, 8));
}

std::string sftp_renamed_path(const std::string& path, const std::string& new_name) {
  const std::string s = sftp_strip_trailing_slashes(path);
  const auto at = s.rfind('/');
  const std::string dir = at != std::string::npos && at > 0 ? s.substr(0, at) : std::string();
  return dir + "/" + new_name;
}

Result<SftpListing> sftp_list_dir(SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
  const std::string target = sftp_list_target(std::string(text::trim(path)));
  TRY_ASSIGN(auto session, open_sftp_session(pool, host_id));
  char* real = session->run([&](sftp_session s) { return sftp_canonicalize_path(s, target.c_str()); });
  if (!real) return err("解析远程路径失败 " + target + ": " + session->error());
  SftpListing listing;
  listing.cwd = real;
  ssh_string_free_char(real);
  auto read = session->run([&](sftp_session s) -> std::optional<std::vector<SftpEntry>> {
    sftp_dir dir = sftp_opendir(s, listing.cwd.c_str());
    if (!dir) return std::nullopt;
    std::vector<SftpEntry> entries;
    while (sftp_attributes a = sftp_readdir(s, dir)) {
      std::string name = a->name ? a->name : "";
      if (name != "." && name != "..") entries.push_back(entry_of(listing.cwd, a));
      sftp_attributes_free(a);
    }
    const bool complete = sftp_dir_eof(dir);
    sftp_closedir(dir);
    if (!complete) return std::nullopt;
    return entries;
  });
  if (!read) return err("读取远程目录失败 " + listing.cwd + ": " + session->error());
  listing.entries = std::move(*read);
  sftp_sort_entries(listing.entries);
  listing.parent = sftp_parent_of(listing.cwd);
  return listing;
}

Status<> sftp_remove_file(SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
  TRY_ASSIGN(auto session, open_sftp_session(pool, host_id));
  if (session->run([&](sftp_session s) { return sftp_unlink(s, path.c_str()); }) != SSH_OK)
    return err("远端删除文件失败 " + path + ": " + session->error());
  return ok_unit();
}

Status<> sftp_chmod(SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                    const std::string& mode) {
  TRY_ASSIGN(auto bits, sftp_parse_mode(mode));
  TRY_ASSIGN(auto session, open_sftp_session(pool, host_id));
  std::uint32_t current = 0;
  auto* st = session->run([&](sftp_session s) {
    sftp_attributes a = sftp_stat(s, path.c_str());
    if (a) {
      if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) current = a->permissions;
      sftp_attributes_free(a);
    }
    return a;
  });
  if (!st) return err("读取远端文件属性失败 " + path + ": " + session->error());
  const std::uint32_t next = (current & ~07777u) | bits;
  // Only the permissions travel; size, owner and times stay as they are.
  const int rc = session->run([&](sftp_session s) { return ::sftp_chmod(s, path.c_str(), next); });
  if (rc != SSH_OK) return err("修改权限失败 " + path + ": " + session->error());
  return ok_unit();
}

Result<std::string> sftp_rename(SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                                const std::string& new_name) {
  if (new_name.find_first_of("/\\") != std::string::npos) return err("名称不能包含路径分隔符");
  const std::string from = sftp_strip_trailing_slashes(path);
  const std::string to = sftp_renamed_path(path, new_name);
  TRY_ASSIGN(auto session, open_sftp_session(pool, host_id));
  if (session->run([&](sftp_session s) { return ::sftp_rename(s, from.c_str(), to.c_str()); }) != SSH_OK)
    return err("远端重命名失败: " + session->error());
  return to;
}

Result<std::string> sftp_make_dir(SshConnectionPool& pool, const std::string& host_id, const std::string& parent_path,
                                  const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) return err("目录名不能包含路径分隔符");
  const std::string full = sftp_strip_trailing_slashes(parent_path) + "/" + name;
  TRY_ASSIGN(auto session, open_sftp_session(pool, host_id));
  // 0777 lets the server's umask choose, as an empty attribute set would.
  if (session->run([&](sftp_session s) { return sftp_mkdir(s, full.c_str(), 0777); }) != SSH_OK)
    return err("远端创建目录失败 " + full + ": " + session->error());
  return full;
}

// ---- transfers ----------------------------------------------------------------

void TransferRegistry::cancel(std::uint64_t id) {
  std::lock_guard lk(mu_);
  cancelled_.insert(id);
}

bool TransferRegistry::is_cancelled(std::uint64_t id) {
  std::lock_guard lk(mu_);
  return cancelled_.count(id) > 0;
}

void TransferRegistry::clear(std::uint64_t id) {
  std::lock_guard lk(mu_);
  cancelled_.erase(id);
}

std::string transfer_file_name(const std::string& path) {
  std::string last, cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) last = cur;
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) last = cur;
  return last.empty() ? path : last;
}

namespace {

constexpr std::size_t kSftpChunk = 32768;
// A download waits for no single read: as OpenSSH's client does, it keeps this
// many asked ahead (2 MiB), so the server streams while the file is written.
constexpr std::size_t kReadsInFlight = 64;
using Clock = std::chrono::steady_clock;

struct Worker {
  std::shared_ptr<SshConnectionPool> pool;
  std::shared_ptr<TransferRegistry> registry;
  TransferProgress head;  // id, kind, name, target
  std::string host_id;
  Clock::time_point last = Clock::now() - std::chrono::milliseconds(200);
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  bool part_made = false;  // the host has (or had) the upload's ".part"

  // After a whole chunk is written: false when the transfer is to stop.
  bool chunk_done(std::size_t n) {
    count += n;
    if (registry->is_cancelled(head.id)) return false;
    const auto now = Clock::now();
    if (count == total || now - last >= std::chrono::milliseconds(200)) {
      last = now;
      TransferProgress p = head;
      p.transferred = count;
      p.total = total;
      p.status = "running";
      registry->emit(p);
    }
    return true;
  }

  // The bytes moved, or none when the user cancelled the transfer.
  void finish(const Result<std::optional<std::uint64_t>>& outcome) {
    registry->clear(head.id);
    TransferProgress p = head;
    if (outcome.ok() && *outcome) {
      p.status = "done";
      p.transferred = p.total = **outcome;
    } else if (outcome.ok()) {
      p.status = "cancelled";
    } else {
      p.status = "error";
      p.error = outcome.error().text();
    }
    registry->emit(p);
  }
};

// peer's words: the system's reason for the error number
std::string sys_error(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

Result<std::optional<std::uint64_t>> download_body(Worker& w, const std::string& remote_path, const std::string& dest) {
  TRY_ASSIGN(auto session, open_sftp_session(*w.pool, w.host_id));
  auto* st = session->run([&](sftp_session s) {
    sftp_attributes a = sftp_stat(s, remote_path.c_str());
    if (a) {
      w.total = (a->flags & SSH_FILEXFER_ATTR_SIZE) ? a->size : 0;
      sftp_attributes_free(a);
    }
    return a;
  });
  if (!st) return err("读取远端文件信息失败 " + remote_path + ": " + session->error());
  sftp_file file = session->run([&](sftp_session s) { return sftp_open(s, remote_path.c_str(), O_RDONLY, 0); });
  if (!file) return err("打开远端文件失败 " + remote_path + ": " + session->error());
  auto close_remote = [&] { session->run([&](sftp_session) { return sftp_close(file); }); };
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path(), ec);
  if (ec) {
    close_remote();
    return err("创建本地目录失败: " + AppError::io_message(ec));
  }
  const std::string part = dest + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    close_remote();
    return err("创建本地文件失败 " + part + ": " + sys_error(e));
  }
  // A copy that does not end renamed over the destination leaves nothing
  // behind: the ".part" is only ever a half of what the host still has.
  struct PartGuard {
    const std::string& path;
    bool kept = false;
    ~PartGuard() {
      if (!kept) ::unlink(path.c_str());
    }
  } part_guard{part};
  std::vector<char> buf(kSftpChunk);
  int write_error = 0;
  // The library reads a reply whole once it starts on it, blocking for ever
  // while the server is silent, with the connection's lock held: every read's
  // reply is awaited here first, under the hang watch, down to the length it
  // will have. A read within the size the file was opened with is answered
  // with that many bytes; one past it with a status (13 bytes at least).
  std::map<long, std::size_t> reply_bytes;
  std::optional<int> hung_ms;
  const ReadAheadEnd end = read_ahead(
      w.total, kSftpChunk, kReadsInFlight,
      [&](std::uint64_t offset, std::uint32_t len) {
        const long id = session->run([&](sftp_session) {
          sftp_seek64(file, offset);
          return static_cast<long>(sftp_async_read_begin(file, len));
        });
        constexpr std::size_t kDataHead = 13, kLeastReply = 13;
        if (id >= 0)
          reply_bytes[id] = offset < w.total ? kDataHead + std::min<std::uint64_t>(len, w.total - offset) : kLeastReply;
        return id;
      },
      [&](long id) -> long {
        if (hung_ms) return -1;
        const std::size_t want = reply_bytes[id];
        reply_bytes.erase(id);
        const auto awaited = session->await_reply(want);
        if (awaited.kind == LiveChannel::Awaited::Kind::Hung) {
          hung_ms = awaited.limit_ms;
          return -1;
        }
        return session->run([&](sftp_session) {
          // Seeking clears the handle's end-of-file mark, with which the
          // library would answer 0 and leave this read's reply unclaimed.
          sftp_seek64(file, 0);
          return static_cast<long>(sftp_async_read(file, buf.data(), kSftpChunk, static_cast<std::uint32_t>(id)));
        });
      },
      [&](std::size_t n) {
        for (std::size_t at = 0; at < n;) {
          const ssize_t m = ::write(fd, buf.data() + at, n - at);
          if (m < 0 && errno == EINTR) continue;
          if (m <= 0) {
            write_error = m < 0 ? errno : EIO;
            return false;
          }
          at += static_cast<std::size_t>(m);
        }
        return w.chunk_done(n);
      });
  if (hung_ms) {
    // Nothing more is asked on the hung connection: the pool reconnects.
    ::close(fd);
    return err("SSH 连接在下载进行中挂起（服务器 " + std::to_string(*hung_ms) + "ms 内无应答），已放弃该下载并重新连接");
  }
  if (end != ReadAheadEnd::Complete) {
    const std::string why = session->error();
    ::close(fd);
    close_remote();
    if (end == ReadAheadEnd::ReadFailed) return err("读取远端文件失败: " + why);
    if (write_error) return err("写入本地失败: " + sys_error(write_error));
    return std::optional<std::uint64_t>();
  }
  close_remote();
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return err("刷新本地写入失败: " + sys_error(e));
  }
  ::close(fd);
  // rename(2) replaces the destination in one step; when it fails the old
  // file stays as it was.
  if (::rename(part.c_str(), dest.c_str()) != 0) return err("重命名本地临时文件失败: " + sys_error(errno));
  part_guard.kept = true;
  return std::optional<std::uint64_t>(w.count);
}

// Removes an upload's "<name>.part" from the host after a copy that did not
// finish (refused, cancelled, or its connection lost: the pool's run waits for
// the reconnect). The failure's own words, with why the remainder stays when
// it could not be removed.
Result<std::optional<std::uint64_t>> without_remote_part(Worker& w, const std::string& part,
                                                         Result<std::optional<std::uint64_t>> outcome) {
  RunOptions o;
  o.limit = std::chrono::seconds(30);
  auto rm = w.pool->run(w.host_id, "rm -f -- " + text::shell_single_quote(part) + " 2>&1", o);
  // The host's own words (rm's output) join the failure as they are.
  std::optional<FailureText> why;
  if (!rm) why = rm.error().text();
  else if (auto said = text::trim(rm->out); rm->status.value_or(-1) != 0 && !said.empty()) why = std::string(said);
  if (!why) return outcome;
  if (outcome.ok()) return err("已取消，但未能删除远端临时文件 " + part + ": " + *why);
  return err(outcome.error().text() + "；未能删除远端临时文件 " + part + ": " + *why);
}

Result<std::optional<std::uint64_t>> upload_into(Worker& w, const std::string& local_path, const std::string& dest) {
  struct stat st {};
  if (::stat(local_path.c_str(), &st) != 0)
    return err("读取本地文件信息失败 " + local_path + ": " + sys_error(errno));
  w.total = static_cast<std::uint64_t>(st.st_size);
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("打开本地文件失败 " + local_path + ": " + sys_error(errno));
  const std::string part = dest + ".part";
  auto sent = sftp_pipelined_upload(
      *w.pool, w.host_id, fd, part, [&](std::size_t n) { return w.chunk_done(n); }, [&] { w.part_made = true; });
  ::close(fd);
  if (!sent) return err(std::move(sent).error());
  if (*sent == UploadEnd::Stopped) return std::optional<std::uint64_t>();
  // SFTP's own rename refuses an existing destination on OpenSSH, and removing
  // it first would lose it when the rename then fails: mv is rename(2) on the
  // host, which replaces it in one step or leaves both files.
  RunOptions o;
  o.limit = std::chrono::seconds(30);
  auto mv = w.pool->run(w.host_id,
                        "mv -f -- " + text::shell_single_quote(part) + " " + text::shell_single_quote(dest) + " 2>&1",
                        o);
  if (!mv) return err("重命名远端临时文件失败: " + mv.error().text());
  if (mv->status.value_or(-1) != 0) return err("重命名远端临时文件失败: " + std::string(text::trim(mv->out)));
  return std::optional<std::uint64_t>(w.count);
}

Result<std::optional<std::uint64_t>> upload_body(Worker& w, const std::string& local_path, const std::string& dest) {
  auto outcome = upload_into(w, local_path, dest);
  if (!w.part_made || (outcome.ok() && *outcome)) return outcome;
  return without_remote_part(w, dest + ".part", std::move(outcome));
}

std::string without_trailing(std::string s, const char* seps) {
  while (!s.empty() && std::strchr(seps, s.back())) s.pop_back();
  return s;
}

// A worker with the given id (else the next); `source` names the transfer.
std::shared_ptr<Worker> make_worker(const std::shared_ptr<SshConnectionPool>& pool,
                                    const std::shared_ptr<TransferRegistry>& registry, const std::string& host_id,
                                    const char* kind, const std::string& source, const std::string& target,
                                    std::optional<std::uint64_t> id = std::nullopt) {
  auto w = std::make_shared<Worker>();
  w->pool = pool;
  w->registry = registry;
  w->host_id = host_id;
  w->head.id = id ? *id : registry->next_id();
  w->head.kind = kind;
  w->head.name = transfer_file_name(source);
  w->head.target = target;
  return w;
}

}  // namespace

std::uint64_t sftp_download(const std::shared_ptr<SshConnectionPool>& pool,
                            const std::shared_ptr<TransferRegistry>& registry, const std::string& host_id,
                            const std::string& remote_path, const std::string& local_dir) {
  auto w = make_worker(pool, registry, host_id, "download", remote_path, local_dir);
  const std::string dest = without_trailing(local_dir, "/\\") + "/" + w->head.name;
  Runtime::global().spawn_blocking([w, remote_path, dest] { w->finish(download_body(*w, remote_path, dest)); });
  return w->head.id;
}

std::vector<std::uint64_t> sftp_upload(const std::shared_ptr<SshConnectionPool>& pool,
                                       const std::shared_ptr<TransferRegistry>& registry, const std::string& host_id,
                                       const std::vector<std::string>& local_paths, const std::string& remote_dir) {
  // One worker copies the files one after another, each with its own id (its
  // progress and its cancel): a thread a file let a list of 100,000 paths
  // start 100,000 threads. A file waiting its turn is only its id and path.
  struct Queued {
    std::uint64_t id;
    std::string local;
  };
  auto queue = std::make_shared<std::vector<Queued>>();
  queue->reserve(local_paths.size());
  std::vector<std::uint64_t> ids;
  ids.reserve(local_paths.size());
  for (const auto& local : local_paths) {
    ids.push_back(registry->next_id());
    queue->push_back(Queued{ids.back(), local});
  }
  if (queue->empty()) return ids;
  Runtime::global().spawn_blocking([pool, registry, host_id, remote_dir, queue] {
    const std::string dir = without_trailing(remote_dir, "/");
    for (auto& file : *queue) {
      auto w = make_worker(pool, registry, host_id, "upload", file.local, remote_dir, file.id);
      // A file cancelled while it waited is never opened.
      if (registry->is_cancelled(file.id)) w->finish(std::optional<std::uint64_t>());
      else w->finish(upload_body(*w, file.local, dir + "/" + w->head.name));
      std::string().swap(file.local);
    }
  });
  return ids;
}

}  // namespace brinvel::ssh
