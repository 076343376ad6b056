/*
 * Fetches an update package into a .part file on a background task and, separately, checks a
 * finished package's signature. Both start and resume go through begin, which stops the former
 * task, writes a fresh record and launches run_task; that one walks the sources and feeds the
 * stream's bytes into the file. The record, the file path, the signature and the generation number
 * are shared under mu_, and a task whose generation is no longer current cannot write the record.
 * op_mu_ keeps begin and cancel from overlapping, and snapshots are emitted after mu_ is released.
 */
#include "updates/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/encoding.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "updates/minisign.h"

namespace brinvel::updates {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLogTarget = "brinvel_lib::commands::updater_download";
// The task goes on only under kRun. kPause keeps the partial file, kCancel has the task delete it,
// and kSuperseded leaves both file and record alone, because they then belong to a successor.
enum Instruction { kRun = 0, kPause = 1, kCancel = 2, kSuperseded = 3 };

// A missing file and an unreadable size both count as 0, which makes the next request ask for the
// whole package.
std::uint64_t file_size_or_zero(const stdfs::path& p) {
  std::error_code ec;
  auto n = stdfs::file_size(p, ec);
  return ec ? 0 : n;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Nineteen digits at most: 9999999999999999999 is still below 2^64, so the loop cannot overflow.
  // A sign, a space or the "*" of an unknown total is refused as a non-digit.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The answer to "bytes=OFFSET-": a Content-Range "bytes START-END/TOTAL"
// that starts at the offset and runs to the end of a package of known size,
// with the body's length (when announced) that span. The package's total;
// nothing for any other answer, whose bytes would be spliced in at the wrong
// place or counted against the wrong size.
std::optional<std::uint64_t> resumed_total(const std::optional<std::string>& range, std::uint64_t offset,
                                           std::optional<std::uint64_t> length) {
  if (!range || !range->starts_with("bytes ")) return std::nullopt;
  std::string_view r = std::string_view(*range).substr(6);
  auto dash = r.find('-'), slash = r.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto start = parse_u64(r.substr(0, dash)), end = parse_u64(r.substr(dash + 1, slash - dash - 1)),
       total = parse_u64(r.substr(slash + 1));
  // With offset 100, "bytes 100-999/1000" and a length of 900 pass, as 999 + 1 = 1000 and 999 -
  // 100 + 1 = 900. "bytes 100-499/1000" is refused because it stops before the package's end.
  if (!start || !end || !total || *start != offset || *end < *start || *end + 1 != *total) return std::nullopt;
  if (length && *length != *end - *start + 1) return std::nullopt;
  return total;
}

}  // namespace

// The instruction a command shares with one task, and the signal that wakes
// the task when it changes (one pending signal is kept for the next wait).
struct UpdaterDownloadState::Control {
  // Atomic because the stream callbacks read it without taking mu.
  std::atomic<int> instruction{kRun};
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  void set(int i) {
    // Stored before the signal is raised, so a waiter that wakes already sees the new instruction.
    instruction = i;
    std::lock_guard lk(mu);
    signalled = true;
    cv.notify_all();
  }
  // Waits up to `d`; true when woken by a signal.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // The predicate also catches a signal raised before the wait began, so an instruction set just
    // before the retry delay still cuts it short.
    bool woke = cv.wait_for(lk, d, [&] { return signalled; });
    signalled = false;
    return woke;
  }
};

UpdaterDownloadState::UpdaterDownloadState(stdfs::path cache_folder, Emit emit, DlLimits limits)
    : folder_(std::move(cache_folder)), emit_(std::move(emit)), limits_(limits) {}

// Raising the generation makes the ending task's last record writes fail. The lock has to be
// released before join(), since the task may be waiting for mu_ itself.
UpdaterDownloadState::~UpdaterDownloadState() {
  {
    std::lock_guard lk(mu_);
    ++generation_;
    if (control_) control_->set(kSuperseded);
  }
  join();
}

void UpdaterDownloadState::join() {
  // A call from the task's own thread, for example out of the emit callback, would wait for itself
  // forever, so it is skipped.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

DlSnapshot UpdaterDownloadState::state() {
  std::lock_guard lk(mu_);
  return rec_;
}

UpdaterDownloadState::Finished UpdaterDownloadState::finished() {
  std::lock_guard lk(mu_);
  return {rec_.status, file_, rec_.version, signature_};
}

// Raises the generation and gives the instruction under one lock, then waits with the lock
// released, because run_task needs mu_ to finish. Once it returns to a caller on another thread,
// nothing writes to the file any more.
void UpdaterDownloadState::stop_task(int instruction) {
  {
    std::lock_guard lk(mu_);
    ++generation_;
    if (control_) control_->set(instruction);
  }
  join();
}

Result<DlSnapshot> UpdaterDownloadState::start(const PendingUpdate& update, std::uint64_t source_index,
                                                           bool restart) {
  return begin(update, source_index, restart, false);
}

// Continues with the source last in use, which may be a later one than start was given, since
// run_task moves source_index on when a source fails. The lock ends before begin, which takes the
// same non-recursive mutex.
Result<DlSnapshot> UpdaterDownloadState::resume(const PendingUpdate& update) {
  std::uint64_t index;
  {
    std::lock_guard lk(mu_);
    index = rec_.source_index;
  }
  return begin(update, index, false, true);
}

// The checks of index, version and target come before anything is stopped or deleted, so a refused
// call leaves a running download untouched.
Result<DlSnapshot> UpdaterDownloadState::begin(const PendingUpdate& update, std::uint64_t source_index,
                                                           bool restart, bool from_resume) {
  auto sources = update_sources(update);
  if (source_index >= sources.size())
    return err("下载源 #" + std::to_string(source_index) + " 不存在（当前共 " + std::to_string(sources.size()) +
               " 个源）");
  // The version and the target name the file: anything but plain texts
  // could put it (and what cancel deletes) anywhere.
  if (!plain_version(update.version)) return err("更新版本号不是合法的版本文本，已拒绝：" + update.version);
  if (update.target != current_target()) return err("更新包平台不符：" + update.target);
  std::lock_guard op(op_mu_);
  // The name holds version and target but not the source, so bytes fetched from one source are
  // continued from another.
  auto file = folder_ / (update.version + "_" + update.target + ".part");
  {
    std::lock_guard lk(mu_);
    // A finished package of this version is answered again without any request, as long as its
    // file still exists; restart skips this shortcut.
    if (!restart && rec_.status == DlStatus::Done && rec_.version == update.version && file_ &&
        stdfs::exists(*file_))
      return rec_;
    // A repeated start for the version and source already running joins that download instead of
    // breaking its connection. A resume goes past this and replaces the task.
    if (!restart && !from_resume && rec_.status == DlStatus::Downloading && rec_.version == update.version &&
        rec_.source_index == source_index)
      return rec_;
  }
  // Must come before the folder is tidied and the file possibly deleted, so that no old task still
  // writes into it.
  stop_task(kSuperseded);
  std::error_code ec;
  stdfs::create_directories(folder_, ec);
  if (ec) return err("创建更新缓存目录失败：" + AppError::io_message(ec));
  // Partial files of other versions or targets are dropped. A file that cannot be removed does not
  // stop the download.
  for (const auto& e : stdfs::directory_iterator(folder_, ec))
    if (e.path().extension() == ".part" && e.path() != file) stdfs::remove(e.path(), ec);
  if (restart) stdfs::remove(file, ec);
  DlSnapshot snap;
  {
    std::lock_guard lk(mu_);
    // Starting from an empty record clears the error, total and speed of the former download.
    rec_ = DlSnapshot{};
    rec_.status = DlStatus::Downloading;
    rec_.version = update.version;
    rec_.source_index = source_index;
    rec_.source_label = sources[source_index].label;
    rec_.url = sources[source_index].url;
    // Shows the bytes already on disk at once: with 4000 bytes kept, progress begins at 4000 and
    // not at 0.
    rec_.downloaded = file_size_or_zero(file);
    signature_ = update.signature;
    file_ = file;
    // The task is launched while mu_ is held, so its first record write waits until this block is
    // complete. It gets its own copies of the sources and the path and its own reference to the
    // control, none of which depend on the caller's lifetime.
    auto gen = ++generation_;
    control_ = std::make_shared<Control>();
    task_ = tasks::Thread("update download", [this, gen, c = control_, sources, source_index, file] {
      run_task(gen, c, sources, source_index, file);
    });
    snap = rec_;
  }
  emit_(snap);
  return snap;
}

// Only signals the task and marks the record, without joining or taking op_mu_, so it does not
// wait for the network. The generation stays as it is, and in any state but Downloading the call
// changes nothing.
DlSnapshot UpdaterDownloadState::pause() {
  DlSnapshot snap;
  {
    std::lock_guard lk(mu_);
    if (rec_.status != DlStatus::Downloading) return rec_;
    if (control_) control_->set(kPause);
    rec_.status = DlStatus::Paused;
    rec_.speed = 0;
    snap = rec_;
  }
  emit_(snap);
  return snap;
}

DlSnapshot UpdaterDownloadState::cancel() {
  std::lock_guard op(op_mu_);
  stop_task(kCancel);
  DlSnapshot snap;
  {
    std::lock_guard lk(mu_);
    // The task deletes the file on kCancel too, but after a pause, a failure or a finished
    // download no task may be left to do it. This runs after the join, so the file cannot be
    // written again.
    if (file_) {
      std::error_code ec;
      stdfs::remove(*file_, ec);
    }
    rec_.status = DlStatus::Idle;
    rec_.downloaded = 0;
    rec_.total.reset();
    rec_.speed = 0;
    rec_.error.reset();
    snap = rec_;
  }
  emit_(snap);
  return snap;
}

// Tries the sources from start_index to the end of the list and does not return to earlier ones.
// In the inner loop, continue means another attempt at the same source and break means its failure
// is noted and the next source follows.
void UpdaterDownloadState::run_task(std::uint64_t gen, std::shared_ptr<Control> control,
                                    std::vector<UpdateSource> sources, std::uint64_t start_index, stdfs::path file) {
  // Writes the record only while this task is the current one; false when stale.
  auto update_rec = [&](auto&& change, bool send) {
    DlSnapshot snap;
    {
      std::lock_guard lk(mu_);
      // Compared under the same lock that stop_task and begin raise it under, so a stale task
      // cannot slip in a write after being replaced.
      if (generation_ != gen) return false;
      change(rec_);
      snap = rec_;
    }
    if (send) emit_(snap);
    return true;
  };
  // After a stop instruction: what the instruction asks for.
  auto stop = [&] {
    // kSuperseded matches neither branch on purpose. For kCancel only the file is handled here, as
    // cancel() resets the record after the join.
    int i = control->instruction.load();
    if (i == kCancel) {
      std::error_code ec;
      stdfs::remove(file, ec);
    } else if (i == kPause) {
      update_rec([](DlSnapshot& r) { r.status = DlStatus::Paused, r.speed = 0; }, true);
    }
  };
  std::vector<FailureText> failures;
  for (auto i = start_index; i < sources.size(); ++i) {
    const auto& src = sources[i];
    if (control->instruction != kRun) return stop();
    if (!update_rec([&](DlSnapshot& r) { r.source_index = src.index, r.source_label = src.label, r.url = src.url; },
                    true))
      return;
    // Retries and the one full restart are counted per source; the next source gets a fresh
    // allowance.
    int retries = 0;
    bool restarted = false;
    FailureText failure = "";
    while (true) {
      // Read from disk on every attempt, so a retry continues after whatever the last one managed
      // to write. 4000 bytes on disk give "bytes=4000-".
      auto offset = file_size_or_zero(file);
      std::uint64_t downloaded = offset;
      std::optional<std::uint64_t> total;
      long status = 0;
      std::string error_body;
      // Why this attempt failed; an Interrupted one stopped part way.
      std::optional<AppError> attempt_error;
      bool range_refused = false;
      std::FILE* out = nullptr;
      auto window_start = Clock::now();
      auto last_byte = Clock::now();
      std::uint64_t window_bytes = 0;

      if (!is_http_url(src.url)) {
        failure = src.label + "：连接下载源失败：只支持 http / https 地址";
        break;
      }
      http::StreamRequest req;
      req.method = "GET";
      req.url = src.url;
      if (offset > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
      req.connect_timeout = limits_.connect;
      req.head_timeout = limits_.stall;
      http::StreamCallbacks cb;
      // The status decides where the body goes: 206 appends, another 2xx rewrites the file, and an
      // error status leaves out null so that on_body collects the message. Returning false ends
      // the attempt.
      cb.on_head = [&](const http::StreamHead& h) {
        status = h.status;
        last_byte = Clock::now();
        auto length = h.header("content-length");
        auto len = length ? parse_u64(*length) : std::nullopt;
        if (status == 206) {
          // A range that does not start where the file ends, or that the
          // answer does not state, would splice wrong bytes in.
          auto range = h.header("content-range");
          total = resumed_total(range, offset, len);
          if (!total) {
            std::error_code ec;
            stdfs::remove(file, ec);
            attempt_error = AppError("下载源返回的续传范围不符（" + range.value_or("缺少 Content-Range") + "），已清理本地缓存");
            range_refused = true;
            return false;
          }
          out = std::fopen(file.c_str(), "ab");
          if (!out) {
            attempt_error = AppError("打开续传文件失败：" + AppError::io_message(std::error_code(errno, std::generic_category())));
            return false;
          }
        } else if (status >= 200 && status <= 299) {
          // A server may ignore the range and send the whole package with a 200. The file is then
          // truncated and both counters return to 0; appending would put a second beginning after
          // the old bytes.
          out = std::fopen(file.c_str(), "wb");
          if (!out) {
            attempt_error = AppError("创建下载文件失败：" + AppError::io_message(std::error_code(errno, std::generic_category())));
            return false;
          }
          downloaded = 0;
          offset = 0;
          total = len;
        } else if (status == 416) {
          // The server has nothing from this offset on. Deleting the partial file lets the next
          // source start from byte 0; this source is not asked again.
          std::error_code ec;
          stdfs::remove(file, ec);
          attempt_error = AppError("本地缓存与下载源不匹配，已清理，请重新下载");
          return false;
        } else {
          return true;  // the body is read for its message
        }
        // The announced size is judged before any body byte is stored. For a 206 it is the total
        // of the whole package, not of the remaining span.
        if (total && *total > limits_.max_bytes) {
          attempt_error = AppError("更新包过大（" + std::to_string(*total) + " 字节）");
          // Nothing of a package refused whole stays behind.
          std::fclose(out);
          out = nullptr;
          std::error_code ec;
          stdfs::remove(file, ec);
          return false;
        }
        update_rec([&](DlSnapshot& r) { r.downloaded = downloaded, r.total = total; }, true);
        return true;
      };
      cb.on_body = [&](std::string_view piece) {
        last_byte = Clock::now();
        if (!out) {
          // At most 64 KiB of an error answer is kept; the rest is read and dropped.
          if (error_body.size() < 65536) error_body.append(piece.substr(0, 65536 - error_body.size()));
          return true;
        }
        if (control->instruction != kRun) return false;
        if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
          attempt_error = AppError("写入更新文件失败：" + AppError::io_message(std::error_code(errno, std::generic_category())));
          return false;
        }
        downloaded += piece.size();
        window_bytes += piece.size();
        // Counts resumed bytes as well and covers answers that announce no length, which the check
        // in on_head cannot judge.
        if (downloaded > limits_.max_bytes) {
          attempt_error = AppError("更新包过大（超过 " + std::to_string(limits_.max_bytes) + " 字节）");
          return false;
        }
        auto now = Clock::now();
        auto elapsed = now - window_start;
        if (elapsed >= std::chrono::milliseconds(250)) {
          // At least 250 by the condition above, so the division is never by zero. 512000 bytes in
          // 250 ms give 512000 * 1000 / 250 = 2048000 bytes per second.
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
          auto speed = window_bytes * 1000 / static_cast<std::uint64_t>(ms);
          window_start = now;
          window_bytes = 0;
          update_rec([&](DlSnapshot& r) { r.downloaded = downloaded, r.speed = speed; }, true);
        }
        return true;
      };
      // Ends the transfer on a new instruction or on a stall. last_byte is renewed by the head and
      // by each body piece, so a slow but moving stream is not cut off. The stall is marked as
      // interrupted, which makes it eligible for a retry in place.
      cb.cancelled = [&] {
        if (control->instruction != kRun) return true;
        if (Clock::now() - last_byte > limits_.stall) {
          attempt_error = AppError::interrupted("下载中断：no data for " + std::to_string(limits_.stall.count() / 1000) + " s");
          return true;
        }
        return false;
      };
      auto r = http::stream(req, cb);
      bool flushed = true;
      if (out) {
        // The bytes are forced to disk before the record can say Done.
        flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
        std::fclose(out);
      }
      // Looked at before the result, so a transfer ended by pause or cancel is not taken for a
      // failing source.
      if (control->instruction != kRun) return stop();
      bool new_bytes = false;
      if (!attempt_error) {
        if (!r.ok()) {
          // Status 0 means no head arrived: the source could not be reached and is given up. After
          // a head, the break counts as an interruption and may be retried if bytes came in.
          attempt_error = status == 0 ? AppError("连接下载源失败：" + r.error().message)
                                      : AppError::interrupted("下载中断：" + r.error().message);
          new_bytes = status != 0 && downloaded > offset;
        } else if (status < 200 || status > 299) {
          attempt_error = AppError(describe_http_failure(status, error_body));
        } else if (!flushed) {
          attempt_error = AppError("刷写更新文件失败：" + AppError::io_message(std::error_code(errno, std::generic_category())));
        } else if (total && downloaded != *total) {
          // The stream ended cleanly but short, for example at 700 of 1000 bytes. With an offset
          // of 500 that is progress, so it is continued in place; more bytes than announced are
          // not retried.
          attempt_error = AppError("下载不完整（" + std::to_string(downloaded) + "/" + std::to_string(*total) +
                          " 字节），源可能中途断流，可换用备用源重试");
          new_bytes = downloaded > offset && downloaded < *total;
        } else {
          update_rec(
              [&](DlSnapshot& rec) {
                // Without an announced length the received count becomes the total.
                rec.status = DlStatus::Done, rec.downloaded = downloaded, rec.total = total.value_or(downloaded);
                rec.speed = 0;
              },
              true);
          return;
        }
      } else if (attempt_error->kind() == AppError::Kind::Interrupted) {
        new_bytes = downloaded > offset;
      }
      // The partial file is gone: the source is asked once more for the whole package.
      if (range_refused && !restarted) {
        restarted = true;
        log::warn(kLogTarget, "[updater] 源 " + src.label + " 续传范围不符，从头重新下载：" + attempt_error->text());
        continue;
      }
      // Only an attempt that brought new bytes earns a retry, so a source that breaks off without
      // delivering is left at once. The default limits allow 10 retries, 2 seconds apart.
      if (new_bytes && retries < limits_.retries_in_place) {
        ++retries;
        log::warn(kLogTarget, "[updater] 源 " + src.label + " 中途断流，第 " + std::to_string(retries) + "/" +
                                  std::to_string(limits_.retries_in_place) + " 次原地续传：" + attempt_error->text());
        // Waits on the control and not in a plain sleep, so pause, cancel or shutdown takes effect
        // during the delay.
        control->wait_for(limits_.retry_delay);
        if (control->instruction != kRun) return stop();
        continue;
      }
      failure = src.label + "：" + attempt_error->text();
      break;
    }
    log::warn(kLogTarget, "[updater] 源 " + src.label + " 下载失败：" + failure);
    failures.push_back(failure);
  }
  FailureText joined = "";
  for (std::size_t k = 0; k < failures.size(); ++k) joined += (k == 0 ? "" : "；") + failures[k];
  auto text = "所有下载源都失败了（" + joined + "）";
  log::warn(kLogTarget, "[updater] " + text);
  // Nothing is deleted here, so a partial file still on disk can be continued by a later start or
  // resume.
  update_rec([&](DlSnapshot& r) { r.status = DlStatus::Failed, r.speed = 0, r.error = text; }, true);
}

namespace {

// Base64 text of a minisign file, as the feed and the settings carry it.
Result<std::string> decode_b64_text(std::string_view b64, const std::string& label) {
  auto raw = encoding::base64_decode(text::trim(b64));
  if (!raw.ok()) return err(label + " base64 解码失败：" + raw.error().text());
  // Valid UTF-8 is all the key and signature files may hold.
  if (!text::is_valid_utf8(raw.value())) return err(label + " 不是合法 UTF-8 文本：invalid utf-8 sequence");
  return std::move(raw).value();
}

}  // namespace

// Reads the whole package into memory, then decodes key and signature, and returns the bytes only
// if the last check passes. Callers should use the returned bytes and not open the file again, as
// its content may have changed since.
Result<std::string> verify_update_package_signature(const stdfs::path& package,
                                                                std::string_view signature_b64,
                                                                std::string_view pubkey_b64,
                                                                std::uint64_t max_bytes) {
  // One read through one descriptor: the bytes checked are the bytes returned.
  std::string bytes;
  {
    // O_NOFOLLOW makes the open fail if the package path itself is a symbolic link.
    int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err("读取更新包失败（" + package.string() + "）：" + AppError::io_message(std::error_code(errno, std::generic_category())));
    char buf[65536];
    while (true) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close() may overwrite errno.
        auto e = errno;
        ::close(fd);
        return err("读取更新包失败（" + package.string() + "）：" + AppError::io_message(std::error_code(e, std::generic_category())));
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      // Checked after each piece, so the buffer exceeds the limit by at most one 64 KiB read.
      if (bytes.size() > max_bytes) {
        ::close(fd);
        return err("读取更新包失败（" + package.string() + "）：larger than " + std::to_string(max_bytes) + " bytes");
      }
    }
    ::close(fd);
  }
  auto key_text = decode_b64_text(pubkey_b64, "更新公钥");
  if (!key_text.ok()) return err(key_text.error());
  auto key = parse_minisign_public_key(key_text.value());
  if (!key.ok()) return err("更新公钥格式非法：" + key.error().text());
  auto sig_text = decode_b64_text(signature_b64, "更新包签名");
  if (!sig_text.ok()) return err(sig_text.error());
  auto sig = parse_minisign_signature(sig_text.value());
  if (!sig.ok()) return err("更新包签名格式非法：" + sig.error().text());
  if (auto v = verify_minisign(key.value(), sig.value(), bytes); !v.ok())
    return err("更新包签名校验不通过（文件可能损坏或被篡改）：" + v.error().text());
  return bytes;
}

}  // namespace brinvel::updates
