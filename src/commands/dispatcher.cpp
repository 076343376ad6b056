#include "commands/dispatcher.h"

#include "base/log.h"

namespace brinvel::commands {

Reply Reply::json(const Json& value) { return {Type::Json, value.dump(-1, ' ', false, Json::error_handler_t::replace)}; }

namespace detail {

std::string missing_key(std::string_view command, std::string_view key) {
  return type_mismatch(command, key,
                       "command " + std::string(command) + " missing required key " + std::string(key));
}
std::string bytes_payload(std::string_view command, std::string_view key) {
  return type_mismatch(command, key,
                       "command " + std::string(command) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
}
std::string type_mismatch(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}
std::string state_not_managed(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`: the program has not registered it yet";
}
std::string not_webview_window(std::string_view command) {
  return "command `" + std::string(command) + "`: the current web view is not a web-view window";
}
std::string window_gone(std::string_view command, std::string_view label) {
  return "command `" + std::string(command) + "`: the calling window `" + std::string(label) + "` no longer exists";
}

}  // namespace detail

void CommandTable::insert(CommandEntry e) {
  auto [it, fresh] = index_.emplace(e.name, entries_.size());
  if (!fresh) {
    log::error("brinvel_lib", "duplicate command name: " + e.name);
    std::abort();
  }
  entries_.push_back(std::move(e));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

Reply run_entry_guarded(const CommandEntry& entry, Invocation& inv, Env& env) {
  try {
    return entry.run(inv, env);
  } catch (const std::exception& e) {
    log::error("brinvel_lib", "command " + entry.name + " failed unexpectedly: " + e.what());
    return Reply::error("命令 " + entry.name + " 执行失败: " + e.what());
  } catch (...) {
    log::error("brinvel_lib", "command " + entry.name + " failed unexpectedly");
    return Reply::error("命令 " + entry.name + " 执行失败");
  }
}

bool Dispatcher::dispatch(Invocation&& inv) {
  const CommandEntry* entry = table_.find(inv.command);
  if (!entry) return false;
  switch (entry->kind) {
    case Kind::Inline: {
      Reply r = run_entry_guarded(*entry, inv, env_);
      inv.respond(std::move(r));
      return true;
    }
    case Kind::Task:
    case Kind::Blocking: {
      auto shared = std::make_shared<Invocation>(std::move(inv));
      Env env = env_;
      auto work = [entry, shared, env]() mutable {
        Reply r = run_entry_guarded(*entry, *shared, env);
        shared->respond(std::move(r));
      };
      if (entry->kind == Kind::Task) env_.runtime.spawn(std::move(work));
      else env_.runtime.spawn_blocking(std::move(work));
      return true;
    }
  }
  return false;
}

}  // namespace brinvel::commands
