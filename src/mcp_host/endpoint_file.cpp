#include "mcp_host/endpoint_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/instance.h"
#include "base/fs.h"
#include "base/log.h"

namespace brinvel::mcp_host {

namespace {

constexpr const char* kEndpointFileLog = "brinvel_lib::mcp_host";

// peer's words: the system's reason for errno
std::string sys_error() { return AppError::io_message(std::error_code(errno, std::generic_category())); }

// The instance number of "mcp-rpc-instance-{n}.json", or none.
std::optional<std::uint32_t> instance_of_name(const std::string& name) {
  constexpr std::string_view kHead = "mcp-rpc-instance-", kTail = ".json";
  if (!name.starts_with(kHead) || !name.ends_with(kTail) || name.size() <= kHead.size() + kTail.size())
    return std::nullopt;
  auto digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto n = std::stoull(digits);
  if (n > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// True when a running instance holds its lock file (or it cannot be looked at).
bool instance_alive(const stdfs::path& lock_file, bool& skip) {
  auto held = fs::lock_held_elsewhere(lock_file);
  skip = !held;
  return held.value_or(true);
}

}  // namespace

std::string endpoint_file_text(const EndpointFileContent& c) {
  Json doc = Json::object();
  doc["instance_id"] = c.instance ? Json(*c.instance) : Json();
  doc["mcpUrl"] = c.mcp_url;
  doc["token"] = c.token;
  doc["url"] = c.rpc_url;
  return doc.dump(2);
}

void restrict_file_mode(const stdfs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0)
    log::warn(kEndpointFileLog, "收敛 " + path.string() + " 权限失败（非致命）: " + sys_error());
}

Result<stdfs::path> write_mcp_endpoint_file(const stdfs::path& path, const EndpointFileContent& content) {
  // The companion reads the file on every tool call, so it is replaced whole
  // and never seen empty or half written. A new file is 0600 from its first
  // byte; an older one with a wider mode is narrowed before the new content
  // (which keeps the existing mode) takes its place.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
    restrict_file_mode(path);
  fs::AtomicWriteOptions options;
  options.backup = false;
  options.new_file_mode = 0600;
  auto written = fs::write_file_atomic(path, endpoint_file_text(content), options);
  if (!written.ok()) return err("写入 " + path.string() + " 失败: " + written.error().text());
  return path;
}

stdfs::path endpoint_lock_file(const stdfs::path& file) {
  auto lock = file;
  lock += ".lock";
  return lock;
}

std::optional<bool> endpoint_file_owned(const stdfs::path& file) {
  return fs::lock_held(endpoint_lock_file(file));
}

Result<EndpointFileOwner> EndpointFileOwner::claim(const stdfs::path& file) {
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  auto lock = app::InstanceLock::try_take(endpoint_lock_file(file));
  if (!lock) return err("端点文件 " + file.string() + " 由另一进程持有（同一实例只有一个进程提供 MCP 端点）");
  // The descriptor moves into the owner; the lock's holder object lets go of it.
  // A duplicate shares the open file description, so the lock stays with it.
  int fd = ::fcntl(lock->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return err("端点文件锁 " + endpoint_lock_file(file).string() + " 不可用: " + sys_error());
  lock->release();
  return EndpointFileOwner(file, fd);
}

EndpointFileOwner::EndpointFileOwner(EndpointFileOwner&& o) noexcept
    : file_(std::move(o.file_)), lock_fd_(o.lock_fd_), written_(o.written_) {
  o.lock_fd_ = -1;
  o.written_ = false;
}

EndpointFileOwner::~EndpointFileOwner() {
  if (lock_fd_ < 0) return;
  if (written_) {
    std::error_code ec;
    stdfs::remove(file_, ec);
    if (ec) log::warn(kEndpointFileLog, "删除端点文件 " + file_.string() + " 失败: " + AppError::io_message(ec));
  }
  ::close(lock_fd_);
}

Result<stdfs::path> EndpointFileOwner::write(const EndpointFileContent& content) {
  auto written = write_mcp_endpoint_file(file_, content);
  if (written.ok()) written_ = true;
  return written;
}

SweepResult sweep_stale_endpoint_files(const stdfs::path& data_dir, std::optional<std::uint32_t> own_instance) {
  SweepResult out;
  std::error_code ec;
  stdfs::directory_iterator it(data_dir, ec), end;
  if (ec) return out;
  std::vector<OrphanEndpointFile> candidates;
  auto now = stdfs::file_time_type::clock::now();
  for (; !ec && it != end; it.increment(ec)) {
    auto n = instance_of_name(it->path().filename().string());
    if (!n || (own_instance && *n == *own_instance)) continue;
    bool skip = false;
    if (instance_alive(data_dir / app::instance_lock_file(*n), skip) || skip) continue;
    OrphanEndpointFile f;
    f.path = it->path().string();
    f.instanceId = *n;
    std::error_code tec;
    auto mtime = stdfs::last_write_time(it->path(), tec);
    if (!tec && mtime < now)
      f.ageSecs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
    candidates.push_back(std::move(f));
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.instanceId < b.instanceId; });
  for (auto& f : candidates) {
    if (f.ageSecs < 86400) {
      out.kept.push_back(std::move(f));
      continue;
    }
    std::error_code rec;
    if (stdfs::remove(f.path, rec) && !rec) {
      log::info(kEndpointFileLog, "已删除遗留的多开实例端点文件 " + f.path + "（实例 " + std::to_string(f.instanceId) +
                                      " 的锁无人持有，文件 " + std::to_string(f.ageSecs / 3600) + " 小时未动）");
      out.deleted.push_back(f.path);
    } else {
      log::warn(kEndpointFileLog,
                "删除遗留端点文件 " + f.path + " 失败：" + (rec ? AppError::io_message(rec) : std::string("文件已不存在")));
      out.kept.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace brinvel::mcp_host
