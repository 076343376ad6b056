#include "commands/dispatcher.h"

#include <utility>
#include <vector>

#include "base/json_access.h"
#include "base/log.h"
#include "base/excerpt.h"
#include "base/text.h"

namespace brinvel::commands {
namespace {

// The reply of a body that failed by escaping: the row's own failure text
// when it declares one, in the row's wire form.
Reply escaped_failure(const CommandEntry& entry, const std::string& what) {
  std::string text = entry.failure_prefix.empty()
                         ? "命令 " + entry.name + " 执行失败" + (what.empty() ? "" : ": " + what)
                         : entry.failure_prefix + what;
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

// The long texts among a call's arguments, at any depth (a few dozen at most).
void long_texts_in(const Json& v, std::vector<const std::string*>& out) {
  if (out.size() >= 64) return;
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().size() > 240) out.push_back(&v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (const auto& item : v) long_texts_in(item, out);
  }
}

// A failure that quotes a long argument quotes it cut, with its length
// (text::excerpt), wherever the row's own wording put it: one place for every
// row, so that no reply echoes back a whole argument of 100 KB.
std::string cut_quoted_arguments(std::string text, const Json& args) {
  std::vector<const std::string*> long_texts;
  long_texts_in(args, long_texts);
  auto inside_quotes = [](const std::string& s) {
    const auto j = Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    return j.substr(1, j.size() - 2);
  };
  for (const auto* value : long_texts) {
    const std::string cut = text::excerpt(*value);
    // As the text holds it, and as a coded failure's JSON holds it (cut
    // before escaping, so no escape is split).
    const std::pair<std::string, std::string> forms[] = {{*value, cut}, {inside_quotes(*value), inside_quotes(cut)}};
    for (const auto& [form, short_form] : forms)
      for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + short_form.size()))
        text.replace(at, form.size(), short_form);
  }
  return text;
}

}  // namespace

Reply run_entry_guarded(const CommandEntry& entry, Invocation& inv, Env& env) {
  Reply r = guarded(entry, [&] { return entry.run(entry, inv, env); });
  if (r.type == Reply::Type::Error && r.body.size() > 240) r.body = cut_quoted_arguments(std::move(r.body), inv.args);
  if (r.type == Reply::Type::Error && r.page_failure.size() > 240)
    r.page_failure = cut_quoted_arguments(std::move(r.page_failure), inv.args);
  return r;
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
