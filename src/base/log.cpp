/*
 * Sends a record to standard error if its level passes the threshold, then to the registered sinks
 * whatever its level. One registry, built on first use and guarded by its mutex, holds the sinks
 * and the threshold, which starts from the environment. A write copies both under the lock and
 * emits after releasing it.
 */
#include "base/log.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "base/env.h"

namespace brinvel::log {
namespace {
struct Registry {
  std::mutex mu;
  std::map<int, Sink> sinks;
  int next = 1;
  Level stderr_level;
  Registry() {
    auto v = env::get("BRINVEL_LOG");
    stderr_level = (v && (*v == "debug" || *v == "trace")) ? Level::Debug : Level::Info;
  }
};
Registry& reg() {
  static Registry r;
  return r;
}
const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}
}  // namespace

void write_failure(Level level, std::string_view target, const FailureText& words) {
  write(level, target, words.shown(FailureText::Key()));
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& r = reg();
  std::map<int, Sink> sinks;
  Level threshold;
  {
    std::lock_guard lk(r.mu);
    sinks = r.sinks;
    threshold = r.stderr_level;
  }
  // A larger number is more verbose: with the threshold at Info (2), Warn (1) is printed and Debug
  // (3) is not.
  if (static_cast<int>(level) <= static_cast<int>(threshold)) {
    std::fprintf(stderr, "[%s %.*s] %.*s\n", level_name(level), static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
  }
  // The lock is free here, so a sink can add or remove sinks without deadlock; one removed
  // meanwhile may still receive this record.
  for (auto& [id, s] : sinks) s(level, target, message);
}

int add_sink(Sink sink) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  int id = r.next++;
  r.sinks.emplace(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.sinks.erase(id);
}

void set_stderr_level(Level level) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.stderr_level = level;
}

}  // namespace brinvel::log
