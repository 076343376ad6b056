#pragma once
// Pending updates and their download sources: the feed's package address for
// the running platform followed by the mirrors the feed lists for it, each
// with a short label from its host; the one-byte probe of every source; the
// texts that describe a refusing source.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::updates {

// What a feed offers for this platform.
struct PendingUpdate {
  std::string version;
  std::string target;
  std::string download_url;
  std::string signature;
  Json feed = Json::object();
};

struct UpdateSource {
  std::uint64_t index = 0;
  std::string label;
  std::string url;
};
Json to_json(const UpdateSource& s);

struct SourceProbe {
  std::uint64_t index = 0;
  std::optional<bool> available;
  // Why the source did not answer, for a person; `available` is what is told apart.
  std::optional<FailureText> reason;
};
Json to_json(const SourceProbe& p);

// The pending updates the interface holds, by their numeric resource id.
class PendingUpdates {
 public:
  std::uint32_t add(PendingUpdate u);
  // The pending update, or the failure text every updater row reports.
  Result<std::shared_ptr<const PendingUpdate>> get(std::uint32_t rid) const;
  bool release(std::uint32_t rid);

 private:
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<const PendingUpdate>> items_;
};

// The mirrors of the feed for the pending update's package, without the
// package address itself and without repeats.
std::vector<std::string> pending_update_mirrors(const PendingUpdate& u);
std::vector<UpdateSource> update_sources(const PendingUpdate& u);
std::string update_source_label(std::string_view url);

std::string http_error_snippet(std::string_view body);
FailureText describe_http_failure(long status, std::string_view body);

// Probes every source at once with a one-byte ranged GET; results in index order.
std::vector<SourceProbe> probe_sources(const std::vector<UpdateSource>& sources);

// Packages come only over http or https; any other scheme is refused before a request.
bool is_http_url(std::string_view url);

// This platform's key in a feed's "platforms".
std::string current_target();

// A feed's "version" names the package's file in the cache and the installer's
// staging files, so only a plain version text is taken: an optional "v",
// dot-separated numbers, then optionally "-" or "+" and dot-separated
// identifiers of letters, digits and "-"; 64 characters at most. Never a
// path, "..", a space or a control character.
bool plain_version(std::string_view version);

}  // namespace brinvel::updates
