#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/error.h"
#include "base/log.h"

namespace brinvel::fs {
namespace {

std::string errno_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// Writers of one path are serialised: they share the temporary and backup names.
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

}  // namespace

Status<> write_file_atomic(const stdfs::path& path, std::string_view bytes,
                          const AtomicWriteOptions& options) {
  auto lock = path_lock(path);
  std::lock_guard guard(*lock);
  std::error_code ec;
  if (path.has_parent_path()) {
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return AppError::create_dir_failed(AppError::io_message(ec));
  }
  std::string name = path.filename().string();
  stdfs::path tmp = path.parent_path() / (name + ".tmp");
  stdfs::path bak = path.parent_path() / (name + ".bak");

  unsigned mode = options.new_file_mode;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) mode = st.st_mode & 07777;

  if (exists && options.backup) {
    stdfs::copy_file(path, bak, stdfs::copy_options::overwrite_existing, ec);
    if (ec) {
      log::warn("brinvel_lib", "备份 " + path.string() + " → " + bak.string() + " 失败: " + AppError::io_message(ec));
    } else {
      ::chmod(bak.c_str(), mode);
    }
  }

  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return AppError::write_failed(errno_text(errno));
  ::fchmod(fd, mode);
  bool ok = write_all(fd, bytes);
  int write_errno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return AppError::write_failed(errno_text(write_errno));
  }
  if (options.before_rename && !options.before_rename()) {
    ::unlink(tmp.c_str());
    return err(std::string(kChangedDuringWrite));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return AppError::replace_failed(errno_text(e));
  }
  return ok_unit();
}

std::string pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status<> write_json_file_atomic(const stdfs::path& path, const Json& value) {
  std::string textv;
  try {
    textv = value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return err(std::string("序列化失败: ") + e.what());
  }
  return write_file_atomic(path, textv);
}

Result<std::string> read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(errno_text(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace brinvel::fs
