#pragma once
// Whole-file copies between this machine and a host over SFTP, on the
// blocking pool (the files of one upload one after another on one worker),
// each file with its own id, progress events and cancellation. Every copy writes
// "<destination>.part" and renames it over the destination only once every
// byte is written, so a failed or cancelled copy leaves an existing
// destination as it was, and the ".part" is removed again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel::ssh {

class SshConnectionPool;

struct TransferProgress {
  std::uint64_t id = 0;
  std::string kind;  // "download" or "upload"
  std::string name;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::string status;  // "running", "done", "error" or "cancelled"
  std::optional<FailureText> error;
  std::string target;
  static constexpr auto fields = std::make_tuple(
      field("id", &TransferProgress::id), field("kind", &TransferProgress::kind), field("name", &TransferProgress::name),
      field("transferred", &TransferProgress::transferred), field("total", &TransferProgress::total),
      field("status", &TransferProgress::status), field("error", &TransferProgress::error),
      field("target", &TransferProgress::target));
};

// The ids whose cancellation was asked for, and where progress goes.
class TransferRegistry : public std::enable_shared_from_this<TransferRegistry> {
 public:
  using Emit = std::function<void(const TransferProgress&)>;
  explicit TransferRegistry(Emit emit) : emit_(std::move(emit)) {}
  std::uint64_t next_id() { return next_.fetch_add(1); }
  void cancel(std::uint64_t id);
  bool is_cancelled(std::uint64_t id);
  void clear(std::uint64_t id);
  void emit(const TransferProgress& p) const {
    if (emit_) emit_(p);
  }

 private:
  std::atomic<std::uint64_t> next_{1};
  std::mutex mu_;
  std::set<std::uint64_t> cancelled_;
  Emit emit_;
};

// The last non-empty segment between "/" and "\" separators; the whole path when none.
std::string transfer_file_name(const std::string& path);

// Start the work and return at once with each file's id; everything else
// arrives as events. The host id was resolved to a saved host by the row's decoder.
std::uint64_t sftp_download(const std::shared_ptr<SshConnectionPool>& pool,
                            const std::shared_ptr<TransferRegistry>& registry, const std::string& host_id,
                            const std::string& remote_path, const std::string& local_dir);
std::vector<std::uint64_t> sftp_upload(const std::shared_ptr<SshConnectionPool>& pool,
                                       const std::shared_ptr<TransferRegistry>& registry, const std::string& host_id,
                                       const std::vector<std::string>& local_paths, const std::string& remote_dir);

}  // namespace brinvel::ssh
