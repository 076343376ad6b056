#pragma once
// The take-over of Claude Code by the Claude proxy: Claude Code's settings
// point at the proxy while a marker file remembers what they held before, so
// switching it off puts every value back exactly.
//
// Claude Code is given a random token of this installation instead of a fixed
// placeholder, and the proxy admits only requests that carry it. The marker
// holds that token and the previous credentials, so it is private (0600) and
// written without a backup copy.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "agents/launch_env.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "proxies/claude_proxy_control.h"

namespace brinvel::proxies {

namespace stdfs = std::filesystem;

inline constexpr const char* kClaudeReuseMarkerName = ".brinvel-claude-reuse.json";

struct ReuseStatus {
  bool active = false;
  bool proxyRunning = false;
  std::uint16_t port = kClaudeProxyBasePort;
  std::string model;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  static constexpr auto fields =
      std::make_tuple(field("active", &ReuseStatus::active), field("proxyRunning", &ReuseStatus::proxyRunning),
                      field("port", &ReuseStatus::port), field("model", &ReuseStatus::model),
                      field("email", &ReuseStatus::email), field("plan", &ReuseStatus::plan));
};

Result<stdfs::path> claude_reuse_marker_path();

// Claude Code's settings.json as any JSON value; missing or blank is {}.
Result<Json> read_local_claude_settings_json();

// Puts a saved value back, or removes the key when none was saved.
void takeover_restore_env_key(Json& env, const std::string& key, const std::optional<std::string>& previous);

// The token Claude Code presents to the proxy while the take-over is active;
// none without a marker or when the marker holds none.
std::optional<std::string> takeover_client_token();

// takeover_client_token() as a server checks it on every request, on its
// event loop: the marker is read again only once it is another file or its
// size or times changed, so a request costs a look at the marker's entry and
// no read of it, and a take-over switched on, off or to another token is seen
// by the next request.
class TakeoverTokenCache {
 public:
  // A file system keeps a file's times to a tick of its own (from a
  // jiffy up to two seconds), so a rewrite in place of the same size
  // within the tick of the last read leaves the entry as it was. An entry
  // whose times are not older than that read by `settle` is therefore read
  // again, until a read sees it settled; only then is it trusted.
  static constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(2);
  explicit TakeoverTokenCache(std::chrono::nanoseconds settle = kSettle) : settle_(settle) {}

  std::optional<std::string> current();
  // How often the marker has been read.
  std::size_t reads() const;

 private:
  // What tells one state of the marker from another (none: no marker).
  struct Stamp {
    std::string path;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& o) const;
  };
  static Stamp stamp_now();

  const std::chrono::nanoseconds settle_;
  mutable std::mutex mu_;
  std::optional<Stamp> stamp_;
  // Whether the entry was older than the read that cached it by `settle`.
  bool settled_ = false;
  std::optional<std::string> token_;
  std::size_t reads_ = 0;
};

// The outbound proxy the agents' tools are given: Codex's, else Claude Code's
// launch environment's; none without the service.
std::optional<std::string> active_tools_http_proxy(const agents::LaunchEnvironment* launch);

ReuseStatus claude_codex_reuse_status(const ClaudeProxyControl& proxy);
// `launch` gives the proxy its outbound proxy (none: it goes direct).
Result<ReuseStatus> enable_claude_codex_reuse(const db::Database& db, ClaudeProxyControl& proxy,
                                              const std::optional<std::string>& model,
                                              const agents::LaunchEnvironment* launch = nullptr);
Result<ReuseStatus> disable_claude_codex_reuse(const db::Database& db, ClaudeProxyControl& proxy);
// Start-up: restarts the proxy when a take-over is active; never fails.
void restore_claude_codex_reuse(ClaudeProxyControl& proxy, const agents::LaunchEnvironment* launch = nullptr);

}  // namespace brinvel::proxies
