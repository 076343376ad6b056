/*
 * Finds a newer version in the feeds, hands its download on, and installs the package once its
 * signature has been verified. A check stores the update and returns its id; the source list,
 * probe, start, resume and install calls all take that id and fail once it is released. Install
 * needs a finished download, verifies the file, and passes the verified bytes to the installer,
 * which replaces the running application image or calls the system's package tool. Settings are
 * read afresh at each check and install, so a change applies without a restart.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/http.h"
#include "database/json_strict.h"
#include "base/log.h"
#include "base/process.h"

namespace brinvel::updates {

namespace stdfs = std::filesystem;

// Used only while the endpoints setting is unset, empty or unreadable. A configured list replaces
// these addresses; it is not added to them.
std::vector<std::string> default_endpoints() {
  return {"https://releases.brinvel.app/brinvel/update.json",
          "https://code.brinvel.app/brinvel/brinvel-release/raw/master/update.json"};
}

std::string default_pubkey() {
  return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUE5QUNBNDk0RkE4NTQyMgpSV1FpVktoUFNjcWFXZ1Eyd1BqRmRKTHppTjVUbG9SanlTeFlDRHpmaW13NHlhRllYbjhYS3B1UQo=";
}

// Numbers are compared part by part, with missing parts as 0: "6.0.10" beats "6.0.9" because 10 >
// 9, and "1.2" equals "1.2.0". Only when all parts match does the suffix count, and then only its
// presence: "1.2.0-rc.1" ranks below "1.2.0", while two pre-releases of the same numbers compare
// equal.
int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    auto dash = v.find('-');
    bool pre = dash != std::string_view::npos;
    auto core = v.substr(0, dash);
    std::vector<std::uint64_t> parts;
    std::uint64_t cur = 0;
    for (char c : core) {
      if (c == '.') {
        parts.push_back(cur);
        cur = 0;
      } else if (c >= '0' && c <= '9') {
        cur = cur * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
    // The last number has no dot after it, so it is pushed here; an empty text therefore becomes
    // the single part 0.
    parts.push_back(cur);
    return std::pair{parts, pre};
  };
  auto [pa, prea] = split(a);
  auto [pb, preb] = split(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    auto x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (prea != preb) return prea ? -1 : 1;
  return 0;
}

// Separate folders keep two instances from writing the same package files. No instance number
// gives "updates"; instance 2 gives "updates/instance-2".
stdfs::path update_cache_folder(const stdfs::path& cache_dir, std::optional<std::uint32_t> instance) {
  auto p = cache_dir / "updates";
  if (instance) p /= "instance-" + std::to_string(*instance);
  return p;
}

// ---- installer --------------------------------------------------------------

namespace {

// Creates the file itself or fails: O_EXCL refuses an existing name and O_NOFOLLOW a symbolic
// link, so the bytes never go into a file someone else prepared. Callers must clear a leftover of
// the same name first. The data is synced before success is returned, so a rename that follows
// does not publish contents still waiting to be written.
Status<> write_private(const stdfs::path& path, const std::string& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return err("写入安装包副本失败（" + path.string() + "）：" + AppError::io_message(std::error_code(errno, std::generic_category())));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal can interrupt the call before a byte is written, so it is simply tried again; a
    // short write is handled by advancing done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno before the message is built.
      auto e = errno;
      ::close(fd);
      return err("写入安装包副本失败（" + path.string() + "）：" + AppError::io_message(std::error_code(e, std::generic_category())));
    }
    done += static_cast<std::size_t>(n);
  }
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return err("写入安装包副本失败（" + path.string() + "）：" + AppError::io_message(std::error_code(errno, std::generic_category())));
  return ok_unit();
}

// A Debian package is an ar archive whose first member is named debian-binary, so both the archive
// magic and that name are matched.
bool is_deb(const std::string& bytes) { return bytes.starts_with("!<arch>\ndebian-binary"); }
// The literal is split because "E" is a hex digit and would otherwise be read as part of the \x7f
// escape.
bool is_elf(const std::string& bytes) { return bytes.starts_with("\x7f" "ELF"); }

}  // namespace

SystemInstaller::SystemInstaller(stdfs::path staging_root) : root_(std::move(staging_root)) {}

// The kind of package is judged from its leading bytes, not from its address or name. ELF bytes
// are used only when APPIMAGE is set; a deb is accepted either way; anything else reaches the
// error at the end. The version is checked here too, because this class takes any PendingUpdate
// and builds file names from it.
Status<> SystemInstaller::install(const PendingUpdate& update, const std::string& bytes) {
  // The version names the staging files beside the program.
  if (!plain_version(update.version)) return err("更新版本号不是合法的版本文本，已拒绝：" + update.version);
  std::error_code ec;
  // The error is not looked at here: if the directory could not be made, mkdtemp fails next and
  // reports it.
  stdfs::create_directories(root_, ec);
  auto templ = (root_ / "install-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return err("创建安装临时目录失败：" + AppError::io_message(std::error_code(errno, std::generic_category())));
  stdfs::path staging(templ);  // mkdtemp makes it 0700
  // Removes the staging folder on every return below. In the deb case it must outlive the package
  // tool's run, so it is tied to the whole function. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  struct Cleanup {
    stdfs::path p;
    ~Cleanup() {
      std::error_code e;
      stdfs::remove_all(p, e);
    }
  } cleanup{staging};

  if (const char* image = std::getenv("APPIMAGE"); image && *image && is_elf(bytes)) {
    stdfs::path target(image);
    if (!stdfs::is_regular_file(target, ec)) return err("应用镜像不存在：" + target.string());
    // A private copy beside the image, so the final rename stays on one file system.
    auto next = target.parent_path() / ("." + target.filename().string() + ".update-" + update.version);
    // A copy left by an interrupted run would make the exclusive create in write_private fail. For
    // "App.AppImage" and version 1.4.0 the name is ".App.AppImage.update-1.4.0".
    stdfs::remove(next, ec);
    if (auto w = write_private(next, bytes, 0600); !w.ok()) return w;
    // The execute bits are set before the rename, so the image never stands under its real name
    // without them. The rename swaps the file in one step: until it succeeds the old image is
    // untouched, and the running program keeps its open file.
    if (::chmod(next.c_str(), 0755) != 0 || ::rename(next.c_str(), target.c_str()) != 0) {
      // Kept before the removal, which may change errno.
      auto e = errno;
      stdfs::remove(next, ec);
      return err("替换应用镜像失败：" + AppError::io_message(std::error_code(e, std::generic_category())));
    }
    return ok_unit();
  }
  if (is_deb(bytes)) {
    auto pkg = staging / ("brinvel_" + update.version + ".deb");
    if (auto w = write_private(pkg, bytes, 0600); !w.ok()) return w;
    // The package tool runs as root and reads the file by its path.
    ::chmod(staging.c_str(), 0711);
    ::chmod(pkg.c_str(), 0644);
    process::Command cmd("pkexec", {"dpkg", "-i", pkg.string()});
    process::RunOptions opts;
    // The limit also covers the time pkexec may spend waiting for the user to authenticate.
    opts.timeout = std::chrono::minutes(10);
    auto r = process::run(cmd, opts);
    if (!r.ok()) return err("安装失败：" + r.error().message);
    // The tool ran but reported failure, which includes a declined authentication; its error
    // output is passed on so the user sees the cause.
    if (!r.value().status.success())
      return err("安装失败（" + r.value().status.describe() + "）：" + r.value().err);
    return ok_unit();
  }
  return err("无法安装：程序不是以应用镜像运行，更新包也不是 deb 包");
}

// ---- updater ----------------------------------------------------------------

Updater::Updater(std::shared_ptr<platform::SettingsStore> settings, stdfs::path cache_folder,
                 UpdaterDownloadState::Emit emit, std::shared_ptr<UpdateInstaller> installer, DlLimits limits)
    : settings_(std::move(settings)),
      installer_(std::move(installer)),
      download_(std::move(cache_folder), std::move(emit), limits),
      max_bytes_(limits.max_bytes) {}

namespace {

// Folds no store, a failed read, an unset value and an empty text into "not set". A caller
// therefore falls back to its built-in value and cannot tell these cases apart.
template <class S>
std::optional<std::string> setting(platform::SettingsStore* s, const S& declared) {
  if (!s) return std::nullopt;
  auto r = s->get(declared);
  if (!r.ok() || !r.value() || r.value()->empty()) return std::nullopt;
  return *r.value();
}

}  // namespace

// Separates three outcomes: an error for a feed that cannot be used, an empty optional for a valid
// feed with nothing newer, and the update itself. The signature is only required to be present
// here; it is verified in Updater::install, once the package is there.
Result<std::optional<PendingUpdate>> read_update_feed(std::string_view body, std::string_view running,
                                                                  const std::string& target) {
  // A member given twice (a second "signature" or "url") would mean one
  // thing to one reader and another to the next: such a feed is refused.
  auto parsed = db::parse_json_unique_keys(body);
  if (!parsed.ok()) return err("更新清单格式非法：" + parsed.error().text());
  Json feed = std::move(parsed).value();
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
    return err(std::string("更新清单格式非法"));
  auto version = feed["version"].get<std::string>();
  // The version names the downloaded file: anything but a plain version
  // text is refused before a byte is written.
  if (!plain_version(version)) return err("更新清单的版本号不是合法的版本文本：" + Json(version).dump());
  // Decided before the platform is looked up, so a feed that is not newer gives "no update" even
  // if it has no package for this target.
  if (compare_versions(version, running) <= 0) return std::optional<PendingUpdate>();
  const Json* entry = nullptr;
  if (auto p = feed.find("platforms"); p != feed.end() && p->is_object())
    if (auto e = p->find(target); e != p->end() && e->is_object()) entry = &*e;
  if (!entry || !entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
      !(*entry)["signature"].is_string())
    return err("更新清单没有本平台（" + target + "）的安装包");
  // entry points into feed, so the order matters: a braced list is evaluated left to right, which
  // copies url and signature out before the feed is moved.
  PendingUpdate u{version, target, (*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>(),
                  std::move(feed)};
  return std::optional<PendingUpdate>(std::move(u));
}

// Asks the feeds one after another, and the first that can be read settles the answer, even if
// that answer is "no update"; later feeds are fallbacks, not further opinions. Failures are
// collected and shown only if no feed could be read.
Result<Json> Updater::check(const std::string& running) {
  auto endpoints = default_endpoints();
  if (auto text = setting(settings_.get(), kEndpointsKey)) {
    // Parsing with exceptions off gives a discarded value for bad text, which is not an array, so
    // broken JSON and a wrong type end in the same error.
    auto j = Json::parse(*text, nullptr, false);
    if (!j.is_array()) return err(std::string(kEndpointsKey.key()) + " 不是地址数组");
    endpoints.clear();
    for (const auto& e : j)
      if (e.is_string()) endpoints.push_back(e.get<std::string>());
  }
  std::vector<FailureText> failures;
  for (const auto& url : endpoints) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      failures.push_back(url + "：只支持 http / https 地址");
      continue;
    }
    // What the feed says decides what gets installed: plain http only to
    // this machine, as for a credential.
    if (http::refuse_credential_url(url)) {
      failures.push_back(url + "：更新清单只走 https（明文 http 仅限本机地址）");
      continue;
    }
    http::Request req;
    req.url = url;
    req.timeout = std::chrono::milliseconds(20000);
    auto r = http::send(req);
    if (!r.ok()) {
      failures.push_back(url + "：" + r.error().message);
      continue;
    }
    if (r.value().status != 200) {
      failures.push_back(url + "：" + describe_http_failure(r.value().status, r.value().body));
      continue;
    }
    auto read = read_update_feed(r.value().body, running, current_target());
    if (!read.ok()) {
      failures.push_back(url + "：" + read.error().text());
      continue;
    }
    if (!read.value()) return Json(nullptr);
    PendingUpdate& u = *read.value();
    Json out = Json::object();
    out["version"] = u.version;
    out["currentVersion"] = running;
    out["notes"] = u.feed.value("notes", Json(nullptr));
    out["date"] = u.feed.value("pub_date", Json(nullptr));
    // Comes last because it moves u away; the fields above must be read first. Each check that
    // finds an update stores a new entry, even for a version found before.
    out["rid"] = pending_.add(std::move(u));
    return out;
  }
  FailureText joined = "";
  for (std::size_t k = 0; k < failures.size(); ++k) joined += (k == 0 ? "" : "；") + failures[k];
  return err("检查更新失败（" + joined + "）");
}

// The indexes returned here are the same ones probe reports, as both build the list with
// update_sources from the same stored update.
Result<std::vector<UpdateSource>> Updater::sources(std::uint32_t rid) {
  auto u = pending_.get(rid);
  if (!u.ok()) return err(u.error());
  return update_sources(*u.value());
}

Result<std::vector<SourceProbe>> Updater::probe(std::uint32_t rid) {
  auto u = pending_.get(rid);
  if (!u.ok()) return err(u.error());
  return probe_sources(update_sources(*u.value()));
}

// Holding the shared pointer for the length of the call keeps the update alive even if its id is
// released meanwhile.
Result<DlSnapshot> Updater::start(std::uint32_t rid, std::uint64_t source_index, bool restart) {
  auto u = pending_.get(rid);
  if (!u.ok()) return err(u.error());
  return download_.start(*u.value(), source_index, restart);
}

Result<DlSnapshot> Updater::resume(std::uint32_t rid) {
  auto u = pending_.get(rid);
  if (!u.ok()) return err(u.error());
  return download_.resume(*u.value());
}

// The order is download finished, signature verified, id looked up, installer run. Verification
// returns the file's contents, and the installer gets those very bytes instead of a path, so the
// file is not read again after the check. An id released since the download started stops the
// install at the lookup.
Status<> Updater::install(std::uint32_t rid) {
  auto f = download_.finished();
  if (f.status != DlStatus::Done) return err("更新包尚未下载完成，无法安装");
  if (!f.file) return err("更新包路径丢失，请重新下载");
  // The compiled-in key signs every release and no setting replaces it; a
  // key set on this machine (an import never sets one) may add a private
  // channel's own, whose failure is then the one to report.
  auto bytes = verify_update_package_signature(*f.file, f.signature, default_pubkey(), max_bytes_);
  // A second key equal to the compiled-in one is skipped, since it would only repeat the check
  // that just failed. Without a second key the first error stands.
  if (!bytes.ok())
    if (auto extra = setting(settings_.get(), kPubkeyKey); extra && *extra != default_pubkey())
      bytes = verify_update_package_signature(*f.file, f.signature, *extra, max_bytes_);
  if (!bytes.ok()) return err(bytes.error());
  log::info("brinvel_lib::commands::updater_download", "[updater] v" + f.version + " 签名校验通过，开始安装（" +
                                                           std::to_string(bytes.value().size()) + " 字节）");
  auto u = pending_.get(rid);
  if (!u.ok()) return err(u.error());
  if (!installer_) return err("安装任务异常：no installer");
  return installer_->install(*u.value(), bytes.value());
}

}  // namespace brinvel::updates
