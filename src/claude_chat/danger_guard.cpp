/*
 * Installs a command hook in settings.json and trades files with it through a directory private to
 * the user. Installing writes the script first and then the entry that runs it; later calls
 * recognise that entry by the script's name in its command. A request arrives as a file ending in
 * .req.json, which a watcher pass reads, deletes and hands to a callback. The answer goes back as
 * a .res.json file named after the request's id. Both directions check the directory before they
 * use it.
 */
#include "claude_chat/danger_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::claude_chat {

namespace {

std::string sys_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// Exactly 1,048,576 bytes are still accepted; one more and the request is ignored.
constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

stdfs::path settings_path(const stdfs::path& config_dir) { return config_dir / "settings.json"; }

// The quotes keep a path with spaces together as one argument to node.
std::string hook_command(const stdfs::path& script) { return "node \"" + script.string() + "\""; }

Status<> write_script(const stdfs::path& config_dir) {
  std::error_code ec;
  stdfs::create_directories(config_dir / "hooks", ec);
  if (ec) return err(AppError::io_message(ec));
  auto r = fs::write_file_atomic(config_dir / "hooks" / kGuardScriptName, guard_script_text(), {.backup = false});
  if (!r.ok()) return err(r.error().message());
  return ok_unit();
}

// Builds a new array, so the other entries keep their order and nothing is erased while the loop
// runs. An entry is dropped as a whole.
void remove_guard_entries(Json& array) {
  Json kept = Json::array();
  for (auto& e : array)
    if (!is_danger_guard_entry(e)) kept.push_back(std::move(e));
  array = std::move(kept);
}

// Reads a file of the exchange directory without following a link, only when
// it is a regular file of this user; none otherwise.
std::optional<std::string> read_own_file(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  // The checks go through the open descriptor, so they hold for the very file that is read, even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
      static_cast<std::size_t>(st.st_size) <= kMaxRequestBytes) {
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      // The file may grow after fstat, so the limit is checked again here. Breaking out leaves n
      // above zero, and a read error leaves it at -1; only a clean end of file, n == 0, yields the
      // text.
      if (text.size() > kMaxRequestBytes) break;
    }
    if (n == 0) out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string not_object_text(const stdfs::path& path) {
  return path.string() + " 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）";
}

stdfs::path danger_guard_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset: user 1000 then gets /tmp/brinvel-danger-guard-1000.
  stdfs::path base = tmp && *tmp ? tmp : "/tmp";
  return base / ("brinvel-danger-guard-" + std::to_string(::getuid()));
}

Status<> ensure_private_dir(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir.parent_path(), ec);
  if (ec) return err(AppError::io_message(ec));
  // An existing directory is no error here, because the check below decides whether it is
  // acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(sys_text(errno));
  struct stat st{};
  // lstat looks at the name itself, so a symbolic link fails the directory test even when its
  // target would pass. The mask 077 refuses any right for group or others: 0750 is turned down,
  // 0700 passes.
  if (::lstat(dir.c_str(), &st) != 0) return err(sys_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return err("危险命令确认目录不安全（须是本用户独有的 0700 目录）: " + dir.string());
  return ok_unit();
}

bool is_danger_guard_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  auto hooks = entry.find("hooks");
  if (hooks == entry.end() || !hooks->is_array()) return false;
  for (const auto& h : *hooks) {
    if (!h.is_object()) continue;
    auto c = h.find("command");
    // Matching the file name anywhere in the command also finds entries that were written with
    // another directory.
    if (c != h.end() && c->is_string() && c->get<std::string>().find(kGuardScriptName) != std::string::npos)
      return true;
  }
  return false;
}

bool danger_guard_installed(const stdfs::path& config_dir) {
  std::error_code ec;
  if (!stdfs::exists(settings_path(config_dir), ec)) return false;
  auto doc = read_json_file(settings_path(config_dir));
  if (!doc.ok() || !doc.value().is_object()) return false;
  auto hooks = doc.value().find("hooks");
  if (hooks == doc.value().end() || !hooks->is_object()) return false;
  auto pre = hooks->find("PreToolUse");
  if (pre == hooks->end() || !pre->is_array()) return false;
  for (const auto& e : *pre)
    if (is_danger_guard_entry(e)) return true;
  return false;
}

Status<> install_danger_guard(const stdfs::path& config_dir) {
  // The script goes first, so the settings do not name a file that could not be written.
  TRY(write_script(config_dir));
  auto path = settings_path(config_dir);
  TRY_ASSIGN(auto doc, read_json_file(path));
  if (!doc.is_object()) return err(not_object_text(path));
  // A "hooks" value of the wrong type is replaced by an empty object, while a top level of the
  // wrong type is refused above with the file left as it was.
  if (!doc.contains("hooks") || !doc["hooks"].is_object()) doc["hooks"] = Json::object();
  auto& hooks = doc["hooks"];
  if (!hooks.contains("PreToolUse") || !hooks["PreToolUse"].is_array()) hooks["PreToolUse"] = Json::array();
  auto& pre = hooks["PreToolUse"];
  // Removing before adding makes a repeated install end with one guard entry: a foreign entry and
  // two old guard entries become the foreign one and the new one.
  remove_guard_entries(pre);
  Json cmd = Json::object();
  cmd["type"] = "command";
  cmd["command"] = hook_command(config_dir / "hooks" / kGuardScriptName);
  cmd["timeout"] = 130000;
  Json entry = Json::object();
  entry["matcher"] = "Bash|PowerShell";
  entry["hooks"] = Json::array({cmd});
  pre.push_back(std::move(entry));
  auto w = fs::write_json_file_atomic(path, doc);
  if (!w.ok()) return err(w.error().text());
  return ok_unit();
}

Status<> uninstall_danger_guard(const stdfs::path& config_dir) {
  auto path = settings_path(config_dir);
  std::error_code ec;
  // Without this test a missing file would be read as an empty object and then created by the
  // write below. The script itself stays on disk.
  if (!stdfs::exists(path, ec)) return ok_unit();
  TRY_ASSIGN(auto doc, read_json_file(path));
  if (!doc.is_object()) return err(not_object_text(path));
  auto hooks = doc.find("hooks");
  if (hooks != doc.end() && hooks->is_object()) {
    auto pre = hooks->find("PreToolUse");
    if (pre != hooks->end() && pre->is_array()) remove_guard_entries(*pre);
  }
  auto w = fs::write_json_file_atomic(path, doc);
  if (!w.ok()) return err(w.error().text());
  return ok_unit();
}

void refresh_danger_guard_script(const stdfs::path& config_dir) {
  if (danger_guard_installed(config_dir)) (void)write_script(config_dir);
}

// The guard script names a request by 16 hexadecimal digits; a file name of
// the id must stay well inside the system's limit on a name.
constexpr std::size_t kLongestRequestId = 64;

Status<> respond_danger_command(const stdfs::path& dir, const std::string& id, bool approved) {
  if (id.empty()) return err("非法的确认 id");
  if (id.size() > kLongestRequestId)
    return err(AppError::invalid_input("确认 id 过长（" + std::to_string(id.size()) + " 字节），不是危险命令确认发出的 id"));
  // The id becomes part of a file name, so dots and slashes are refused to keep the answer inside
  // the directory. At 64 bytes the longest final name has 73.
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return err("非法的确认 id");
  TRY(ensure_private_dir(dir));
  auto tmp = dir / (id + ".res.tmp");
  auto final_path = dir / (id + ".res.json");
  // A left-over temporary file is ours to replace; the new one is created exclusively.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(sys_text(errno));
  std::string body = approved ? R"({"approved":true})" : R"({"approved":false})";
  ssize_t n = ::write(fd, body.data(), body.size());
  // Saved at once, because close may change errno.
  int write_errno = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(body.size())) {
    ::unlink(tmp.c_str());
    // A short write sets no errno, so it is reported as an input/output error.
    return err(sys_text(n < 0 ? write_errno : EIO));
  }
  // The rename makes the answer appear under its final name in one step, so a reader sees the
  // whole body or no file.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(sys_text(e));
  }
  return ok_unit();
}

void danger_watch_pass(const stdfs::path& dir, const std::function<void(const DangerRequest&, const Json&)>& emit) {
  if (!ensure_private_dir(dir).ok()) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered first, so that files are not deleted while the directory is being listed.
  // Answers and temporary files have other endings and are left alone.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (text::ends_with(name, ".req.json")) names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    auto p = dir / name;
    auto text = read_own_file(p);
    ::unlink(p.c_str());
    // The file is already unlinked at this point, so a bad request is not tried again on the next
    // pass.
    if (!text) continue;
    if (auto req = read_danger_request(*text)) emit(req->first, req->second);
  }
}

std::optional<std::pair<DangerRequest, Json>> read_danger_request(std::string_view text) {
  // With exceptions switched off, malformed JSON gives a discarded value, which is tested next.
  auto value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto req = decode<DangerRequest>(value);
  if (!req.ok()) return std::nullopt;
  // The payload copies its values before the request is moved into the result; moving first would
  // leave its strings unspecified.
  Json payload = Json::object();
  payload["id"] = req.value().id;
  payload["command"] = req.value().command;
  payload["label"] = req.value().label;
  payload["sessionId"] = req.value().session_id;
  payload["ts"] = req.value().ts;
  return std::make_pair(std::move(*req), std::move(payload));
}

}  // namespace brinvel::claude_chat
