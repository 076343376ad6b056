#pragma once
// The download of an update package into the cache folder: one task at a
// time, sources tried from the chosen one on, a partial file continued with a
// ranged request, a stream that breaks after delivering data retried in place,
// pause / resume / cancel, progress as snapshots.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task_owner.h"
#include "base/json.h"
#include "base/result.h"
#include "base/wire_enum.h"
#include "updates/sources.h"

namespace brinvel::updates {

enum class DlStatus { Idle, Downloading, Paused, Done, Failed };
constexpr auto wire_names(DlStatus) {
  return wire_enum<DlStatus>({{DlStatus::Idle, "idle"},
                              {DlStatus::Downloading, "downloading"},
                              {DlStatus::Paused, "paused"},
                              {DlStatus::Done, "done"},
                              {DlStatus::Failed, "failed"}});
}

// The download's state, as a row answers it and the progress event carries it.
struct DlSnapshot {
  DlStatus status = DlStatus::Idle;
  std::string version;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t speed = 0;
  std::uint64_t source_index = 0;
  std::string source_label;
  std::string url;
  std::optional<FailureText> error;
  static constexpr auto fields = std::make_tuple(
      field("status", &DlSnapshot::status), field("version", &DlSnapshot::version),
      field("downloaded", &DlSnapshot::downloaded), field("total", &DlSnapshot::total),
      field("speed", &DlSnapshot::speed), field("sourceIndex", &DlSnapshot::source_index),
      field("sourceLabel", &DlSnapshot::source_label), field("url", &DlSnapshot::url),
      field("error", &DlSnapshot::error));
};

// Limits of one download; tests shorten the waits.
struct DlLimits {
  int retries_in_place = 10;
  std::chrono::milliseconds retry_delay{2000};
  // A stream that delivers nothing for this long counts as broken.
  std::chrono::milliseconds stall{30000};
  std::chrono::milliseconds connect{15000};
  // A package larger than this is refused, whatever the server announces.
  std::uint64_t max_bytes = 1ull << 30;
};

// What the package installer is handed once the signature has been checked:
// the pending update and exactly the checked bytes.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  virtual Status<> install(const PendingUpdate& update, const std::string& bytes) = 0;
};

class UpdaterDownloadState {
 public:
  using Emit = std::function<void(const DlSnapshot&)>;
  UpdaterDownloadState(std::filesystem::path cache_folder, Emit emit, DlLimits limits = {});
  ~UpdaterDownloadState();

  Result<DlSnapshot> start(const PendingUpdate& update, std::uint64_t source_index, bool restart);
  Result<DlSnapshot> resume(const PendingUpdate& update);
  DlSnapshot pause();
  DlSnapshot cancel();
  DlSnapshot state();

  // For the installer: status, file, version and signature, copied under the lock.
  struct Finished {
    DlStatus status;
    std::optional<std::filesystem::path> file;
    std::string version;
    std::string signature;
  };
  Finished finished();

  // Waits for the running task to end (tests, shutdown).
  void join();

 private:
  struct Control;
  void run_task(std::uint64_t generation, std::shared_ptr<Control> control, std::vector<UpdateSource> sources,
                std::uint64_t start_index, std::filesystem::path file);
  Result<DlSnapshot> begin(const PendingUpdate& update, std::uint64_t source_index, bool restart,
                                        bool from_resume);
  void stop_task(int instruction);

  std::filesystem::path folder_;
  Emit emit_;
  DlLimits limits_;
  std::mutex op_mu_;  // start, resume and cancel never overlap
  std::mutex mu_;     // the record
  DlSnapshot rec_;
  std::string signature_;
  std::optional<std::filesystem::path> file_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Control> control_;
  tasks::Thread task_;
};

// Reads the package once, checks its minisign signature against the key and
// returns the checked bytes. The texts are the signature and key as the feed
// and the settings carry them: base64 of the minisign files.
Result<std::string> verify_update_package_signature(const std::filesystem::path& package,
                                                                std::string_view signature_b64,
                                                                std::string_view pubkey_b64,
                                                                std::uint64_t max_bytes = 1ull << 30);

}  // namespace brinvel::updates
