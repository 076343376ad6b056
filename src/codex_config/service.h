#pragma once
// The managed state of the Codex configuration rows: the profile store, the
// rate-limit cache of the process and how the one-shot app-server is started.
#include <functional>
#include <memory>

#include "codex_config/accounts.h"
#include "codex_config/rate_limits.h"

namespace brinvel::codex_config {

class CodexConfigService {
 public:
  CodexConfigService(db::Database db, std::function<OneShotOptions()> launch)
      : db_(std::move(db)), launch_(std::move(launch)) {}

  Env env() const { return Env{db_, proxy_.get()}; }
  RateLimitReader reader() { return RateLimitReader{launch_, &cache_}; }
  RateLimitCache& cache() { return cache_; }
  // The owner of the Responses-to-Chat proxy hands it in once it runs.
  void set_proxy(std::shared_ptr<CodexProxyPort> p) { proxy_ = std::move(p); }

 private:
  db::Database db_;
  std::function<OneShotOptions()> launch_;
  RateLimitCache cache_;
  std::shared_ptr<CodexProxyPort> proxy_;
};

}  // namespace brinvel::codex_config
