#include "commands/dispatcher.h"

#include "base/json_access.h"
#include "base/log.h"

namespace brinvel::commands {

Reply Reply::json(const Json& value) { return {Type::Json, compact_json(value)}; }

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

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Inline: return "inline";
    case Kind::Task: return "task";
    case Kind::Blocking: return "blocking";
  }
  return "inline";
}

namespace detail {
Result<const CommandTable*> decode_param(const TableCtx&, Ctx& c) {
  if (!c.env.table) return err(state_not_managed(c.inv.command, "table"));
  return c.env.table;
}
}  // namespace detail

RowRef& RowRef::coded() {
  table_.entry(index_).wire = Wire::Coded;
  return *this;
}

RowRef& RowRef::on_failure(const char* prefix) {
  table_.entry(index_).failure_prefix = prefix;
  return *this;
}

RowRef& RowRef::without_setup() {
  table_.entry(index_).without_setup = true;
  return *this;
}

size_t CommandTable::insert(CommandEntry e) {
  auto [it, fresh] = index_.emplace(e.name, entries_.size());
  if (!fresh) {
    log::error("brinvel_lib", "duplicate command name: " + e.name);
    std::abort();
  }
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

void CommandTable::add_all(CommandTable&& other) {
  for (auto& e : other.entries_) insert(std::move(e));
  other.entries_.clear();
  other.index_.clear();
}

Json CommandTable::describe() const {
  Json rows = Json::array();
  for (const auto& e : entries_) {
    Json row;
    row["name"] = e.name;
    row["kind"] = std::string(kind_name(e.kind));
    row["args"] = e.arg_keys;
    rows.push_back(std::move(row));
  }
  return rows;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

namespace {

// The reply of a body that failed by escaping: the row's own failure text
// when it declares one, in the row's wire form.
Reply escaped_failure(const CommandEntry& entry, const std::string& what) {
  std::string text = entry.failure_prefix.empty()
                         ? "命令 " + entry.name + " 执行失败" + (what.empty() ? "" : ": " + what)
                         : entry.failure_prefix + what;
  if (entry.wire == Wire::Coded) return Reply::error(AppError::other(text).to_command_error().to_wire());
  return Reply::error(std::move(text));
}

// Runs a row's code (its body, or a streamed reply's producer), catching
// what it throws so that no failure goes unreported.
template <class F>
Reply guarded(const CommandEntry& entry, F&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    log::error("brinvel_lib", "command " + entry.name + " failed unexpectedly: " + e.what());
    return escaped_failure(entry, e.what());
  } catch (...) {
    log::error("brinvel_lib", "command " + entry.name + " failed unexpectedly");
    return escaped_failure(entry, "");
  }
}

Reply run_stream_guarded(const CommandEntry& entry, const Reply& r, const TextOut& out) {
  return guarded(entry, [&] { return r.stream(out); });
}

}  // namespace

Reply run_entry_guarded(const CommandEntry& entry, Invocation& inv, Env& env) {
  return guarded(entry, [&] { return entry.run(entry, inv, env); });
}

void deliver_reply(const CommandEntry& entry, Reply r, Invocation& inv) {
  if (r.deferred) {
    auto start = std::move(r.deferred);
    start(inv.respond);
    return;
  }
  if (!r.stream) {
    inv.respond(std::move(r));
    return;
  }
  if (!inv.stream_out) {
    // A caller that takes the reply whole gets the text a gathered reply has.
    std::string body;
    Reply end = run_stream_guarded(entry, r, [&body](std::string_view piece) {
      body.append(piece);
      return true;
    });
    if (end.ok()) end.body = std::move(body);
    inv.respond(std::move(end));
    return;
  }
  // Nothing reaches the caller's writer before the first piece, so a failure
  // before it stays an ordinary error reply.
  bool started = false;
  bool gone = false;
  Reply end = run_stream_guarded(entry, r, [&](std::string_view piece) {
    if (gone) return false;
    if (piece.empty()) return true;
    started = true;
    if (!inv.stream_out(piece)) gone = true;
    return !gone;
  });
  end.streamed = started;
  inv.respond(std::move(end));
}

bool Dispatcher::dispatch(Invocation&& inv) {
  const CommandEntry* entry = table_.find(inv.command);
  if (!entry) return false;
  switch (entry->kind) {
    case Kind::Inline: {
      deliver_reply(*entry, run_entry_guarded(*entry, inv, env_), inv);
      return true;
    }
    case Kind::Task:
    case Kind::Blocking: {
      auto shared = std::make_shared<Invocation>(std::move(inv));
      Env env = env_;
      auto work = [entry, shared, env]() mutable {
        deliver_reply(*entry, run_entry_guarded(*entry, *shared, env), *shared);
      };
      if (entry->kind == Kind::Task) env_.runtime.spawn(std::move(work));
      else env_.runtime.spawn_blocking(std::move(work));
      return true;
    }
  }
  return false;
}

}  // namespace brinvel::commands
