#include "commands/dispatcher.h"

#include <utility>
#include <vector>

#include "base/json_access.h"
#include "base/log.h"
#include "base/quoted_values.h"
#include "base/text.h"

namespace brinvel::commands {
namespace {

// The reply of a body that failed by escaping: the row's own failure text
// when it declares one, in the row's wire form.
Reply escaped_failure(const CommandEntry& entry, const std::string& what) {
  if (entry.failure_prefix) return detail::failure_reply(AppError::other(*entry.failure_prefix + what), entry.wire);
  std::string text = "命令 " + entry.name + " 执行失败" + (what.empty() ? "" : ": " + what);
  return detail::failure_reply(AppError::other(std::move(text)), entry.wire);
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

// A failed reply quotes the call's long values cut (base/quoted_values.h),
// in the row's wire form and the page's alike.
Reply with_values_cut(Reply r, const Json& args) {
  if (r.type != Reply::Type::Error) return r;
  r.body = cut_quoted_values(std::move(r.body), args);
  if (!r.page_failure.empty()) r.page_failure = cut_quoted_values(std::move(r.page_failure), args);
  return r;
}

}  // namespace

Reply run_entry_guarded(const CommandEntry& entry, Invocation& inv, Env& env) {
  return with_values_cut(guarded(entry, [&] { return entry.run(entry, inv, env); }), inv.args);
}

void deliver_reply(const CommandEntry& entry, Reply r, Invocation& inv) {
  if (r.deferred) {
    // The answer comes later, from whatever thread: cut there too.
    auto start = std::move(r.deferred);
    start([respond = inv.respond, args = inv.args](Reply later) { respond(with_values_cut(std::move(later), args)); });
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
    inv.respond(with_values_cut(std::move(end), inv.args));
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
  inv.respond(with_values_cut(std::move(end), inv.args));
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
