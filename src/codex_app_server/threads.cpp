/*
 * Keeps the table of known threads, each with its visibility, last touch and identity override,
 * and the ids of threads with a turn running, both under state_mu_. Results of the server feed the
 * table through register_result_thread, and visibility changes are folded into one level for the
 * pump. The pump hangs on conn_, which conn_mu_ guards, so levels are worked out under state_mu_
 * and pushed after it is released. After a restart resume_known_threads replays the table to the
 * new child.
 */
#include <algorithm>

#include "base/log.h"
#include "codex_app_server/connection.h"

namespace brinvel::codex_app_server {

namespace {
constexpr std::size_t kThreadCap = 64;
}  // namespace

// Ids are kept rather than a count, so a completion for a thread not listed changes nothing. Other
// methods, and params without a string threadId, are ignored.
void AppServerService::note_turn(const std::string& method, const Json& params) {
  if (method != "turn/started" && method != "turn/completed") return;
  auto thread = params.find("threadId");
  if (thread == params.end() || !thread->is_string()) return;
  std::lock_guard lk(state_mu_);
  if (method == "turn/started") turning_threads_.insert(thread->get<std::string>());
  else turning_threads_.erase(thread->get<std::string>());
}

std::size_t AppServerService::turns_in_progress() const {
  std::lock_guard lk(state_mu_);
  return turning_threads_.size();
}

// The caller holds state_mu_. An empty table counts as foreground, and threads that are all
// detached count as background tabs: best stays 3 and gives 1, while one minimized among detached
// ones gives 2.
int AppServerService::aggregate_visibility_locked() const {
  int best = 3;
  for (const auto& [id, e] : threads_) {
    int rank = e.visibility == ThreadVisibility::Foreground      ? 0
               : e.visibility == ThreadVisibility::BackgroundTab ? 1
               : e.visibility == ThreadVisibility::Minimized     ? 2
                                                                 : 3;
    best = std::min(best, rank);
  }
  if (threads_.empty() || best == 0) return 0;
  if (best == 1 || best == 3) return 1;
  return 2;
}

void AppServerService::push_visibility(int level) {
  std::lock_guard lk(conn_mu_);
  if (conn_) conn_->pump->set_shared_flag(level);
}

void AppServerService::touch_thread(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(state_mu_);
  auto t = now();
  auto [it, fresh] = threads_.try_emplace(id);
  it->second.touched = t;
  // Over 64 entries the smallest key goes: detached threads first, then the one touched longest
  // ago. A thread detached and touched a second ago thus goes before a foreground one idle for an
  // hour.
  while (threads_.size() > kThreadCap) {
    auto victim = threads_.begin();
    for (auto i = threads_.begin(); i != threads_.end(); ++i) {
      auto key = [](const ThreadEntry& e) {
        return std::make_pair(e.visibility == ThreadVisibility::Detached ? 0 : 1, e.touched);
      };
      if (key(i->second) < key(victim->second)) victim = i;
    }
    log::info(kTarget, "[codex-appserver] 线程表超过 " + std::to_string(kThreadCap) + " 条，淘汰 " + victim->first);
    threads_.erase(victim);
  }
}

std::optional<std::string> AppServerService::register_result_thread(const Json& result) {
  if (!result.is_object() || !result.contains("thread") || !result["thread"].is_object()) return std::nullopt;
  const auto& th = result["thread"];
  if (!th.contains("id") || !th["id"].is_string()) return std::nullopt;
  auto id = th["id"].get<std::string>();
  touch_thread(id);
  return id;
}

// An id missing from the table is ignored, so the thread has to be registered before its identity
// is bound.
void AppServerService::bind_thread_identity(const std::string& id, std::optional<IdentityOverride> o) {
  std::lock_guard lk(state_mu_);
  if (auto it = threads_.find(id); it != threads_.end()) it->second.identity = std::move(o);
}

std::optional<IdentityOverride> AppServerService::thread_override(const std::string& id) {
  std::lock_guard lk(state_mu_);
  auto it = threads_.find(id);
  return it == threads_.end() ? std::nullopt : it->second.identity;
}

Status<> AppServerService::set_visibility(const std::string& id, ThreadVisibility v) {
  TRY(require_nonempty_arg("threadId", id));
  int level;
  {
    std::lock_guard lk(state_mu_);
    auto it = threads_.find(id);
    if (it == threads_.end()) return err("线程 " + id + " 不在活跃表里（尚未 start/resume，或已被 forget）");
    it->second.visibility = v;
    it->second.touched = now();
    level = aggregate_visibility_locked();
  }
  push_visibility(level);
  return ok_unit();
}

bool AppServerService::forget_thread(const std::string& id) {
  int level;
  bool removed;
  {
    std::lock_guard lk(state_mu_);
    removed = threads_.erase(id) > 0;
    level = aggregate_visibility_locked();
  }
  if (removed) push_visibility(level);
  return removed;
}

void AppServerService::resume_known_threads() {
  std::vector<std::pair<std::string, std::optional<IdentityOverride>>> copy;
  {
    // Requests wait for the server, so the table is copied and the lock let go first;
    // bind_thread_identity and the erase below take it again.
    std::lock_guard lk(state_mu_);
    for (const auto& [id, e] : threads_) copy.emplace_back(id, e.identity);
  }
  if (copy.empty()) return;
  auto client = connected_client();
  if (!client.ok()) return;
  for (const auto& [id, o] : copy) {
    Json p = {{"threadId", id}};
    json_rpc::PeerResult<Json> r = json_rpc::PeerError{};
    std::optional<Json> with;
    if (o) with = apply_identity_override(p, *o);
    if (with) {
      r = (*client)->request("thread/resume", *with);
      // Rpc errors alone lead to a second try, without the override, which is dropped from the
      // table too; other kinds of error go straight to the failure branch.
      if (!r.ok() && r.error().kind == json_rpc::PeerError::Kind::Rpc) {
        bind_thread_identity(id, std::nullopt);
        r = (*client)->request("thread/resume", p);
      }
    } else {
      r = (*client)->request("thread/resume", p);
    }
    if (r.ok()) {
      log::info(kTarget, "[codex-appserver] 重启后已恢复线程 " + id);
    } else {
      log::warn(kTarget, "[codex-appserver] 重启后恢复线程 " + id + " 失败: " + r.error().text());
      std::lock_guard lk(state_mu_);
      threads_.erase(id);
    }
  }
}

}  // namespace brinvel::codex_app_server
