#include "mcp_host/endpoint_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/instance.h"
#include "base/fs.h"
#include "base/log.h"

namespace brinvel::mcp_host {

namespace {

constexpr const char* kLog = "brinvel_lib::mcp_host";

std::string sys_error() { return std::strerror(errno); }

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
    log::warn(kLog, "收敛 " + path.string() + " 权限失败（非致命）: " + sys_error());
}

Result<stdfs::path, std::string> write_mcp_endpoint_file(const stdfs::path& path, const EndpointFileContent& content) {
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
      log::info(kLog, "已删除遗留的多开实例端点文件 " + f.path + "（实例 " + std::to_string(f.instanceId) +
                          " 的锁无人持有，文件 " + std::to_string(f.ageSecs / 3600) + " 小时未动）");
      out.deleted.push_back(f.path);
    } else {
      log::warn(kLog, "删除遗留端点文件 " + f.path + " 失败：" + (rec ? rec.message() : std::string("文件已不存在")));
      out.kept.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace brinvel::mcp_host
