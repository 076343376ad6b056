#pragma once
// The updater as the rows see it: the feeds and the public key from the
// settings, the pending updates found by a check, the download, and the
// installation of the checked bytes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/settings_store.h"
#include "updates/download.h"
#include "updates/sources.h"
#include "updates/setting_decls.h"

namespace brinvel::updates {

// Settings: the feeds (a JSON array of addresses, tried in order) and the
// base64 text of a minisign public key a private channel signs with, checked
// besides the compiled-in key (default_pubkey), never instead of it. Only this
// machine sets them (an import leaves them out, sync/data.h).
std::vector<std::string> default_endpoints();
std::string default_pubkey();

// Compares dotted version numbers ("6.0.10" > "6.0.9"); a pre-release suffix
// after "-" ranks below the release.
int compare_versions(std::string_view a, std::string_view b);

// The feed a source answered, read for `target`: the update it offers when
// its version is newer than `running`, nothing when it is not, or why the
// feed is refused (not JSON, a member given twice, no version, no package
// with a signature for the target).
Result<std::optional<PendingUpdate>> read_update_feed(std::string_view body, std::string_view running,
                                                                  const std::string& target);

// Installs by the way the program was installed: an application image named
// by APPIMAGE is replaced beside itself; a Debian package goes to the system's
// package tool through pkexec. The bytes go to a private 0600 copy first.
class SystemInstaller : public UpdateInstaller {
 public:
  explicit SystemInstaller(std::filesystem::path staging_root);
  Status<> install(const PendingUpdate& update, const std::string& bytes) override;

 private:
  std::filesystem::path root_;
};

class Updater {
 public:
  Updater(std::shared_ptr<platform::SettingsStore> settings, std::filesystem::path cache_folder,
          UpdaterDownloadState::Emit emit, std::shared_ptr<UpdateInstaller> installer, DlLimits limits = {});

  // Fetches the feeds in order; a newer version than `running` becomes a
  // pending update: {rid, version, currentVersion, notes, date}, else null.
  Result<Json> check(const std::string& running);
  Result<std::vector<UpdateSource>> sources(std::uint32_t rid);
  Result<std::vector<SourceProbe>> probe(std::uint32_t rid);
  Result<DlSnapshot> start(std::uint32_t rid, std::uint64_t source_index, bool restart);
  Result<DlSnapshot> resume(std::uint32_t rid);
  DlSnapshot pause() { return download_.pause(); }
  DlSnapshot cancel() { return download_.cancel(); }
  DlSnapshot state() { return download_.state(); }
  Status<> install(std::uint32_t rid);

  PendingUpdates& pending() { return pending_; }
  UpdaterDownloadState& download() { return download_; }

 private:
  std::shared_ptr<platform::SettingsStore> settings_;
  std::shared_ptr<UpdateInstaller> installer_;
  PendingUpdates pending_;
  UpdaterDownloadState download_;
  std::uint64_t max_bytes_;
};

// The cache folder of the packages: "updates" in the application cache
// directory, "updates/instance-N" for a further instance.
std::filesystem::path update_cache_folder(const std::filesystem::path& cache_dir, std::optional<std::uint32_t> instance);

}  // namespace brinvel::updates
